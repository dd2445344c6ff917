# Read by cpack when it packs. Without dpkg-shlibdeps CPack leaves the libraries out of the package's Depends without
# a word, and the package would install where the explorer cannot run: refuse instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(KALTO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT KALTO_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (it comes with dpkg-dev): it finds the libraries the package needs")
  endif()
endif()

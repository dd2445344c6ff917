// How a function of this library says it could not do its job, written once for every layer above.
// - It returns bool, true when done, marked [[nodiscard]]. When callers must be told why, the reason text goes to a
//   trailing std::string* reason, written only on failure and allowed to be null. The texts are fixed: callers
//   print, send or compare them unchanged.
// - A lookup whose absence is no failure returns std::optional<T>, also [[nodiscard]].
// - Where callers must tell kinds of failure apart (the explorer answers a node that is down otherwise than one that
//   refused), the result is an enum marked [[nodiscard]] as a type, with the reason as above.
// - A wrapper of system calls also leaves errno set to the operating system's cause; that is its reason.
// - No exception crosses a module's interface, except ReaderError from decoders of outside bytes (caught at the
//   message loop), std::bad_alloc, and std::system_error from a thread that cannot be started.
// fail() is the one-line failure path of such a function: `return fail(reason, "mempool full");`.
#pragma once

#include <string>
#include <string_view>

// Sets *reason to text when reason is not null; always returns false.
[[nodiscard]] bool fail(std::string* reason, std::string_view text);

// Keeping the secrets a program holds (seeds, passphrases, seed phrases) out of the places other programs read: core
// files, /proc/<pid>/environ and /proc/<pid>/cmdline. Linux only. Each call acts on the calling process alone and
// nothing here prints; the calls cannot fail in a way a caller could mend, so only a missing variable is reported.
#pragma once

#include <string>

// Core size limit 0, soft and hard (nothing run later can raise it again), and the process marked non-dumpable: no
// core file is written whatever signal ends it, and other processes of the same user can no longer read its memory
// or environment through /proc or attach a debugger to it. Call first thing in main, before any secret exists.
void forbid_core_dumps();

// Moves the environment variable name into *value: the value is copied, every "name=value" text is overwritten in
// place (the memory /proc/<pid>/environ shows) and the variable is removed from the environment, so neither
// another process nor a child started later sees it. False, with *value untouched, when it is not set (the empty
// value counts as set). Changes the environment, so call it before any thread starts.
[[nodiscard]] bool take_environment_secret(const char* name, std::string* value);

// Overwrites a command-line argument in the process's own argument memory, which /proc/<pid>/cmdline (and so ps)
// shows to every user of the machine. Requires: arg is one of main's argv strings.
void scrub_argument(char* arg);

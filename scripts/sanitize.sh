#!/usr/bin/env bash
# Sanitizer builds. ASan+UBSan: the interpreter and the compiling engine
# (vm_tests: random programs run in both and compared), runtime, services,
# devices, the tests' child-process harness, the end-to-end tests of velmor
# itself, velc, and the fuzz harnesses replayed over their seeds and past
# faults.
# TSan: every test labelled `threads` (devices, interrupts, signals, waits).
# Only the targets those tests need are built, so that a small CI machine
# gets through in time; ctest's placeholders for unbuilt test programs
# (*_NOT_BUILT) are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
j=$(nproc)

asan_targets=(vm_tests vm_threads_tests runtime_tests services_tests services_thread_tests support_tests
              devices_tests e2e_tests resident_tests e2e_echo_tests velc_tests kernel_tests
              shell_tests debug_tests segload_replay omasm_replay omdis_replay syscall_replay confine_replay dbgread_replay)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release -DVELMOR_ASAN=ON >/dev/null
cmake --build build-asan -j"$j" --target "${asan_targets[@]}"
# The layers picture is not drawn in this build, so its test is left out.
ctest --test-dir build-asan --output-on-failure -j"$j" -E '(_NOT_BUILT$|^LayersPictureShowsTheLibraries$)'

tsan_targets=(vm_threads_tests services_thread_tests devices_tests e2e_tests e2e_echo_tests kernel_tests
              shell_tests debug_thread_tests)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DVELMOR_TSAN=ON >/dev/null
cmake --build build-tsan -j"$j" --target "${tsan_targets[@]}"
# The tests that send SIGINT and SIGSEGV to velmor and wait for its answer are
# left out here: the race detector defers signal handlers to points of its
# own choosing, and under load a second key can wait there for ever. They run
# in the plain and the ASan builds (the kernel's interrupt-key tests too), as
# does the kernel's idle-time test, a measurement that the race detector's
# own threads would spoil, and the test that sends SIGPIPE and SIGTERM at
# once (the deferred handlers may then run in either order or not at all).
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j"$j" -L threads \
  -E '(_NOT_BUILT$|^Sigint\.|SigsegvByKill\.|TerminalRestored|KernelTty\.ControlC|KernelTty\.AnIdleSystem|KernelPipe\.AProgramWaitingForADevice|ShellTty\.BackgroundLinesAndWaitInterrupted|ShellTty\.NoProgramPriorityStarvesAConsole|/PipeIsHarmless$)'

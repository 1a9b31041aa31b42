#!/usr/bin/env bash
# Runs the concurrency tests under ThreadSanitizer (the RPC layer, the thread
# pools and executors, the timers) and the master's process tests under
# AddressSanitizer. Each job has a build directory of its own and builds only
# the programs it runs. Called by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
supp="$PWD/scripts/sanitizers"
jobs=$(nproc)
status=0  # every job runs; the script fails when one did

# build_for <sanitizer> <target>...: configures build-<sanitizer> and builds
# the targets.
build_for() {
  local sanitizer=$1 dir=build-$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_SANITIZE="$sanitizer" \
    -DQUARNEL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" --target "$@"
}

# ThreadSanitizer: the RPC layer, the thread pools and the update pool. The
# etcd client tests stay out: their connection attempts time out under its
# slowdown. So does the executors' stop-race stress test,
# whose producers do not reach its task counts within its deadline under it;
# it runs in the plain build.
build_for thread rpc_test common_test quarnel_env_test
export TSAN_OPTIONS="suppressions=$supp/tsan.supp second_deadlock_stack=1"
# Not the test of peers that never read their answers: it needs the server to
# produce answers faster than sockets take them, which ThreadSanitizer's
# slowdown does not (the bounds' code runs in the other connection tests).
# Nor the one of requests never finished, which reads the server's resident
# memory, several times larger under the sanitizer's shadow memory; nor the
# estimate of parsed sizes, one thread, where filling a protobuf map (the
# library's own code, before the code under test runs) crashes under
# ThreadSanitizer.
ctest --test-dir build-thread --output-on-failure --no-tests=error -j "$jobs" -L rpc \
  -E 'Fuzz\.|PeersThatNeverReadTheirAnswers|PeersThatNeverFinishTheirLargeRequests|ParsedSizeTest' || status=1
ctest --test-dir build-thread --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(ThreadPool|ThreadWorkQueue|DynamicExecutor|TimedExecutor|SafeTimer|SharedSpinLock|IntrusiveMpscQueue|RatelimitRS|QuarnelUpdate|FairShare)[A-Za-z]*\.' \
  -E '^DynamicExecutorTest\.EveryTaskAcceptedAroundStopRunsBeforeJoinReturns$' || status=1
unset TSAN_OPTIONS

# AddressSanitizer: the master's process tests, the update pool's tests, the
# disk tests (the disk machine and manager, the storage nodes' batches over
# the master service, and the disk service of a leader process), where a
# batch's answer frees the call that the disk machines answer, and the
# election's fence hook, which a refusal may run while its election is
# destroyed. Reports of the master's child processes go to files, since the
# tests keep the children's output in their own temporary directories.
build_for address quarnel master_process_test quarnel_disk_test quarnel_env_test quarnel_service_test quarnel_leader_test \
  quarnel_election_test
reports="$PWD/build-address/asan-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan detect_leaks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
# Not the master's test of peers that never read their answers: it bounds the
# resident memory, which AddressSanitizer's allocator (its quarantine of freed
# blocks, no release to the system) holds far above the plain build's.
ctest --test-dir build-address --output-on-failure --no-tests=error -j "$jobs" -L process \
  -E 'PeersThatNeverReadTheirAnswers' || status=1
ctest --test-dir build-address --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(DiskStateMachineTest|DiskManagerTest|StorageNodeBatchesTest|DiskServiceTest|QuarnelUpdateTest|QuarnelElectionFenceHookTest)\.' || status=1
unset ASAN_OPTIONS LSAN_OPTIONS
if grep -l 'ERROR: ' "$reports"/asan.* >/dev/null 2>&1; then
  grep -h -A40 'ERROR: ' "$reports"/asan.*
  echo "AddressSanitizer reported errors (reports in $reports)"
  status=1
fi
exit "$status"

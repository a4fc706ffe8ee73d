#!/usr/bin/env bash
# Builds quarn and runs every test: the engine suite, the engine suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the engine tests that run threads under
# ThreadSanitizer, every fuzz target briefly on its seed corpus, then the release wheels
# (scripts/wheel.sh) and the Python suite against each wheel installed in a fresh virtual
# environment, for 3.11 and for the newest Python found here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --system
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  # Every test file, whatever an earlier configure of this directory chose.
  cmake -S . -B "$dir" -G Ninja -DQUARN_BUILD_PYTHON=OFF -DQUARN_WERROR=ON -DQUARN_TEST_SOURCES= "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== formatting"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== engine tests"
build_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== engine tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON

# Every test file whose tests start threads: replays of a long log in memory (replay lanes), opens
# of files of 1 MiB or more (the one-pass open), compaction (the planning pool and the state
# rebuild; db_write_test.cc and db_crash_test.cc compact too), and the thread facility itself.
threaded_tests="db_replay_test.cc;db_open_test.cc;db_compact_test.cc;db_write_test.cc"
threaded_tests+=";db_workers_test.cc;db_crash_test.cc"
echo "== engine tests that run threads, under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 build_and_test build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_TSAN=ON "-DQUARN_TEST_SOURCES=$threaded_tests"

echo "== fuzz targets (brief)"
bash scripts/fuzz.sh 8

echo "== release wheels"
bash scripts/wheel.sh

# The installed module must be the wheel's, with the wheel's own RE2, ISA-L and utf8proc: none
# from the system, and no stray build from the source tree (pytest puts python/tests first on
# sys.path; PYTHONSAFEPATH keeps the working directory off it, in the test's children too).
check_installed='
import os, re, sys, sysconfig
sys.path.insert(0, "python/tests")
import quarn
site = os.path.realpath(sysconfig.get_paths()["platlib"])
module = os.path.realpath(quarn.__file__)
assert module.startswith(site + os.sep), f"quarn imported from {module}, not from {site}"
mapped = {}
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split(None, 5)
        path = fields[5].strip() if len(fields) == 6 else ""
        found = re.match(r"lib(re2|isal|utf8proc)[-.]", os.path.basename(path))
        if found:
            mapped.setdefault(found.group(1), set()).add(os.path.realpath(path))
for lib in ("re2", "isal", "utf8proc"):
    paths = mapped.get(lib, set())
    assert paths, f"lib{lib} is not loaded"
    for path in paths:
        assert path.startswith(os.path.join(site, "quarn.libs") + os.sep), f"lib{lib} from {path}"
print(f"quarn {quarn.__version__} from {module}; " + ", ".join(
    os.path.basename(p) for lib in sorted(mapped) for p in sorted(mapped[lib])))
'
passes=()
while read -r version py; do
  [ "$version" = 3.11 ] && passes+=("$version $py")
  newest="$version $py"
done < <(bash scripts/pythons.sh)
[ "${passes[*]:-}" = "$newest" ] || passes+=("$newest")
for p in "${passes[@]}"; do
  read -r version py <<<"$p"
  echo "== Python $version tests against the installed wheel"
  venv=build/venv/$version
  "$py" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-index \
    --find-links build/wheelhouse quarn
  PYTHONSAFEPATH=1 "$venv/bin/python" -c "$check_installed"
  PYTHONSAFEPATH=1 "$venv/bin/python" -m pytest -q python/tests
done

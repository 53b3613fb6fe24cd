# make test   install what is missing, build with sanitizers (warnings are errors), run every test
# make run    install what is missing, build, start the program
# make bench  build and run the benchmarks
# make fuzz   build the fuzz targets (clang, libFuzzer)
# make fuzz-seeds  build them and run each over its checked-in corpus only (CI)

JOBS   ?= $(shell nproc)
CMAKE  := cmake -G Ninja -Wno-dev

.PHONY: deps test run bench fuzz fuzz-seeds clean

deps:
	@scripts/install-deps.sh

test: deps
	@$(CMAKE) -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DBRINDLOCK_SANITIZE=ON -DBRINDLOCK_SHARED_LIBS=ON -DBRINDLOCK_WERROR=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS)

run: deps
	@$(CMAKE) -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLOCK_TESTS=OFF >/dev/null
	@cmake --build build/run -j $(JOBS) --target brindlock
	@./build/run/cmd/brindlock/brindlock $(ARGS)

# The whole run (build, every benchmark, the table) is timed and its time
# printed under the table, beside the 45 minutes it is meant to end within.
# BENCH_LOCK=<file>: each program runs under `flock` on it (benchmarks of
# others on the same machine take turns with ours, a program a take); the
# time spent waiting for it is printed apart and is not the run's own.
bench: deps
	@mkdir -p build && date +%s >build/bench-started
	@$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBRINDLOCK_TESTS=OFF \
	  -DBRINDLOCK_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@rm -f build/bench/results.tsv build/bench/failed.txt build/bench/times.txt
	@BENCH_LOCK=$(BENCH_LOCK) scripts/bench-run.sh build/bench/bench $(CURDIR)/build/bench/results.tsv \
	  build/bench/failed.txt build/bench/times.txt
	@echo && echo "== every figure beside its bound and goal"; \
	  scripts/bench-table.sh build/bench/results.tsv build/bench/failed.txt; rc=$$?; \
	  echo && echo "== each program's time, longest first (seconds, load average as it ended)"; \
	  sort -rn build/bench/times.txt | awk '{ printf "%6d s  %-28s load %s\n", $$1, $$2, $$3 }'; echo; \
	  t=$$(( $$(date +%s) - $$(cat build/bench-started) )); \
	  w=$$(awk '{ w += $$4 } END { print w + 0 }' build/bench/times.txt); own=$$(( t - w )); \
	  [ $$w -eq 0 ] || printf 'waiting for %s took %dm%02ds of it\n' "$(BENCH_LOCK)" $$((w / 60)) $$((w % 60)); \
	  printf 'the whole run took %dm%02ds (goal: within 45 minutes, %s); load average %s\n' $$((own / 60)) $$((own % 60)) \
	    "$$( [ $$own -le 2700 ] && echo met || echo missed )" "$$(cut -d' ' -f1-3 /proc/loadavg)"; \
	  [ $$w -eq 0 ] || printf '  (from the start to the end, the lock waits included: %dm%02ds)\n' $$((t / 60)) $$((t % 60)); \
	  exit $$rc

fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
	  -DBRINDLOCK_TESTS=OFF -DBRINDLOCK_FUZZ=ON -DBRINDLOCK_WERROR=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	@echo "fuzz targets: $$(ls build/fuzz/fuzz/fuzz_* 2>/dev/null | tr '\n' ' ')"

# Each input of a target's corpus runs once; no new inputs are made. A target
# without a corpus runs the empty input.
fuzz-seeds: fuzz
	@for t in build/fuzz/fuzz/fuzz_*; do \
	  n=$$(basename $$t); c=fuzz/corpus/$$n; \
	  if [ -d $$c ]; then set -- $$c/*; else set --; fi; \
	  echo "== $$n ($$# seed(s))"; \
	  $$t -rss_limit_mb=4096 -runs=0 "$$@" >build/fuzz/$$n.seeds.log 2>&1 || \
	    { cat build/fuzz/$$n.seeds.log; exit 1; }; \
	done

clean:
	rm -rf build

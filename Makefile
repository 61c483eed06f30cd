# The two commands: `make run` and `make test`. Both set up what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 60
BENCH_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := -G Ninja

.PHONY: all setup configure build run test disk-room test-host test-asan asan-build bench fuzz fuzz-build faults clean image

# The sanitizers stop at the first fault, with a stack.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

all: build

setup:
	@bash scripts/setup.sh

# Debug sections compressed (-gz): a clean `make test` keeps two builds of some thirty test
# executables on disk, and their line tables are a quarter of them.
DEBUG_LINK := -DCMAKE_EXE_LINKER_FLAGS=-gz

configure: setup
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -gz -DNDEBUG" $(DEBUG_LINK) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# make image BOARD=Boards/NAME.toml: the driver image with that board's EDID record,
# build/bin/EdidOverrideDxe-NAME.efi (the board joins EDID_IMAGE_BOARDS of this build folder).
image: setup
	@test -n "$(BOARD)" || { echo "make image: say which board: make image BOARD=Boards/NAME.toml" >&2; exit 2; }
	@test -f "$(BOARD)" || { echo "make image: $(BOARD): no such board file" >&2; exit 2; }
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -gz -DNDEBUG" $(DEBUG_LINK) \
	  -DEDID_IMAGE_BOARDS="Boards/edid-override.toml;$(abspath $(BOARD))" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target EdidOverrideDxe-$(basename $(notdir $(BOARD)))_image
	@echo "built $(BUILD)/bin/EdidOverrideDxe-$(basename $(notdir $(BOARD))).efi"

# Builds only what it runs: the simulator and the image, no test suite.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dxesim EdidOverrideDxe_image
	./$(BUILD)/bin/dxesim

# Both builds' suites run even when the first fails; the last line sums them up
# ("N passed, N failed") and the exit status is non-zero when any failed.
test: disk-room build asan-build
	@rc=0; \
	bash scripts/ctest-counts.sh $(BUILD) $(JOBS) || rc=1; \
	$(SANITIZER_ENV) bash scripts/ctest-counts.sh $(ASAN_BUILD) $(JOBS) || rc=1; \
	bash scripts/test-summary.sh host=$(BUILD) asan=$(ASAN_BUILD); \
	exit $$rc

# Not a stop: a warning before the builds when the disk cannot hold them.
disk-room:
	@bash scripts/disk-room.sh 4 $(BUILD) $(ASAN_BUILD)

test-host: build
	@bash scripts/ctest-counts.sh $(BUILD) $(JOBS)

# The same suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-build: setup
	@cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -gz" $(DEBUG_LINK) \
	  -DEDID_SANITIZE=ON -DEDID_BUILD_IMAGE=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan-build
	@$(SANITIZER_ENV) bash scripts/ctest-counts.sh $(ASAN_BUILD) $(JOBS)

bench: setup
	@cmake -S . -B $(BENCH_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DEDID_BUILD_BENCH=ON -DEDID_BUILD_IMAGE=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target edid_bench
	./$(BENCH_BUILD)/Bench/edid_bench --benchmark_out=$(BENCH_BUILD)/bench.json --benchmark_out_format=json \
	  $(BENCH_ARGS)

# Coverage-guided fuzzing (clang, libFuzzer): each fuzzer for FUZZ_TIME seconds over a copy of
# the checked-in corpus; crashes land in $(FUZZ_BUILD)/fuzz/. Inputs are at most 4 KiB, image
# files 32 KiB (the shipped image is about 13 KiB). FUZZERS picks some: make fuzz FUZZERS=get_edid.
FUZZERS ?= board_text lock_box pe_image get_edid flash_candidates descriptor board_boot tsc_entry boot_script_state
# FUZZ_SANITIZERS=undefined FUZZ_OPT=-O2 FUZZ_BUILD=build-fuzz-fast: a build for executions.
FUZZ_SANITIZERS ?= address,undefined
FUZZ_OPT ?= -O1
fuzz-build: setup
	@CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(FUZZ_OPT) -g1" \
	  -DEDID_BUILD_FUZZ=ON -DEDID_FUZZ_SANITIZERS=$(FUZZ_SANITIZERS) -DEDID_BUILD_IMAGE=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZERS))

fuzz: fuzz-build
	@for f in $(FUZZERS); do \
	  rm -rf $(FUZZ_BUILD)/corpus/$$f && mkdir -p $(FUZZ_BUILD)/corpus && cp -r Tests/Fuzz/corpus/$$f $(FUZZ_BUILD)/corpus/$$f && \
	  (cd $(FUZZ_BUILD)/fuzz && ./fuzz_$$f -max_total_time=$(FUZZ_TIME) -max_len=$$(if [ $$f = pe_image ]; then echo 32768; else echo 4096; fi) ../corpus/$$f) || exit 1; \
	done

# The whole fault sweep: every mode on every shipped board (make test runs once and from on
# every board and pairs on three, sampled); a board that loads a second image runs in image
# mode, with its own image when it has an EDID record. The walks land in $(BUILD)/faults-*.txt.
# Exit 1 when any run of any board fails.
faults: build
	@status=0; for b in Boards/*.toml; do n=$$(basename $$b .toml); img=""; \
	  if grep -q '"load-image"' $$b; then img="--image $(BUILD)/bin/EdidOverrideDxe.efi"; \
	    [ -f $(BUILD)/bin/EdidOverrideDxe-$$n.efi ] && img="--image $(BUILD)/bin/EdidOverrideDxe-$$n.efi"; fi; \
	  for m in once from pairs; do \
	  ./$(BUILD)/bin/dxesim faults $$b --$$m $$img > $(BUILD)/faults-$$n-$$m.txt; rc=$$?; \
	  printf '%-34s %-6s %s\n' $$n $$m "$$(grep '^Summary' $(BUILD)/faults-$$n-$$m.txt)"; \
	  [ $$rc -eq 0 ] || status=1; \
	done; done; exit $$status

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)

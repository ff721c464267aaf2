# The two commands a newcomer runs:
#   make demo   build, generate a sample sequence and run the tool on it
#   make test   build and run every test, plain and under ASan/UBSan
#   make install PREFIX=DIR   build and install gmc, its tools, the library and the Python module
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
BUILD_SAN ?= build-asan
MAKEFLAGS += --no-print-directory
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build and the tests need.
DEB_PACKAGES := libgtest-dev libgmock-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
  libcli11-dev nlohmann-json3-dev ffmpeg pybind11-dev python3-pybind11 python3-dev python3-numpy \
  python3-distributed libspng-dev python3-venv python3-pip python3-setuptools python3-opencv \
  python3-scipy coinor-libclp-dev libbenchmark-dev opencv-doc

.PHONY: all deps build build-san test test-plain test-san tsan demo bench fuzz fuzz-build format clean install

all: build

# Installs what a fresh Debian machine lacks; nothing is downloaded otherwise.
deps:
	@missing=""; \
	command -v cmake >/dev/null 2>&1 || missing="$$missing cmake"; \
	command -v g++ >/dev/null 2>&1 || missing="$$missing g++"; \
	command -v make >/dev/null 2>&1 || missing="$$missing make"; \
	command -v pkg-config >/dev/null 2>&1 || missing="$$missing pkg-config"; \
	for pkg in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$pkg 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$pkg"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-san: deps
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGMC_SANITIZE=ON >/dev/null
	cmake --build $(BUILD_SAN) -j $(JOBS)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san: build-san
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

test: test-plain test-san

# The thread pool and the threaded normal equations under ThreadSanitizer
# (apart from `make test`: the sanitizer needs a kernel that leaves its
# address ranges free).
TSAN_DIR ?= build-tsan
TSAN_FLAGS := -std=c++17 -O1 -g -fsanitize=thread -ffp-contract=off -Ikernels
# Every kernel source: the walk reaches the kernel tables, which reach every family.
TSAN_KERNELS := $(wildcard kernels/*.cpp kernels/x86/*.cpp)
# Without address randomisation where the system allows it: a kernel that
# randomises more bits than the sanitizer expects makes it refuse to start.
TSAN_RUN := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)
tsan: deps
	@mkdir -p $(TSAN_DIR)
	g++ $(TSAN_FLAGS) tests/test_thread_pool.cpp kernels/Kernels.cpp -lgtest -lgtest_main -lpthread \
	  -o $(TSAN_DIR)/thread_pool_tests
	g++ $(TSAN_FLAGS) tests/test_normal_equation_walk.cpp $(TSAN_KERNELS) -lgtest -lgtest_main -lpthread \
	  -o $(TSAN_DIR)/walk_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_RUN) $(TSAN_DIR)/thread_pool_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_RUN) $(TSAN_DIR)/walk_tests

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The demo builds only the tool and its helpers, not the test suite.
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target gmc gmc-synth gmc-score
	@bash tools/demo.sh $(BUILD)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DGMC_BENCH=ON -DGMC_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	./build-bench/gmc_bench

# Fuzzing: every tests/fuzz/fuzz_NAME.cpp is a libFuzzer target linked with
# the project's sources (FFmpeg through pkg-config when present). `make fuzz`
# runs each for FUZZ_SECONDS on FUZZ_JOBS processes, from its committed seed
# corpus tests/fuzz/corpus/NAME and a working corpus build-fuzz/corpus/NAME;
# crash files land in build-fuzz/crashes/NAME/ (add each to the committed
# corpus once fixed: the test suite replays that corpus).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_CXX ?= clang++-14
FUZZ_DIR := build-fuzz
FUZZ_SAN := -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
# The library's folders as CMakeLists.txt finds them: every top-level folder
# holding sources, less those that are not library code (video/ below) and
# stabilize/, which no target reaches and which needs COIN-OR CLP's headers.
FUZZ_FOLDERS := $(filter-out api bench cli cmake doc man python report stabilize tests tools video build%,\
  $(patsubst %/,%,$(sort $(dir $(wildcard */*.cpp)))))
FUZZ_CXXFLAGS := -std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer $(FUZZ_SAN) \
  $(addprefix -I,$(FUZZ_FOLDERS)) -Ivideo -Itests/fuzz
FUZZ_FFMPEG := $(shell pkg-config --exists libavformat libavcodec libavutil libswscale 2>/dev/null && echo yes)
FUZZ_LIB_SOURCES := $(foreach folder,$(FUZZ_FOLDERS),$(wildcard $(folder)/*.cpp))
# The kernels' bodies per instruction set sit one folder down.
FUZZ_LIB_SOURCES += $(wildcard kernels/x86/*.cpp)
ifeq ($(FUZZ_FFMPEG),yes)
# FFmpeg linked in: the module's loader and entry points are left out.
FUZZ_LIB_SOURCES += $(filter-out video/FfmpegLoader.cpp video/FfmpegModule.cpp,$(wildcard video/*.cpp))
FUZZ_CXXFLAGS += $(shell pkg-config --cflags libavformat libavcodec libavutil libswscale)
FUZZ_LIBS := $(shell pkg-config --libs libavformat libavcodec libavutil libswscale)
endif
FUZZ_OBJECTS := $(patsubst %.cpp,$(FUZZ_DIR)/obj/%.o,$(FUZZ_LIB_SOURCES))
FUZZ_TARGETS := $(patsubst tests/fuzz/%.cpp,$(FUZZ_DIR)/%,$(wildcard tests/fuzz/fuzz_*.cpp))

# The estimator's comparisons are on sample values, where comparison-guided
# mutation finds nothing: without that tracing it runs three times as fast.
FUZZ_COVERAGE := -fsanitize=fuzzer-no-link
$(FUZZ_DIR)/obj/motion/%.o $(FUZZ_DIR)/obj/imaging/%.o $(FUZZ_DIR)/obj/methods/%.o $(FUZZ_DIR)/obj/kernels/%.o: \
  FUZZ_COVERAGE := -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp

$(FUZZ_DIR)/obj/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) $(FUZZ_COVERAGE) -MMD -c $< -o $@

$(FUZZ_DIR)/fuzz_%: tests/fuzz/fuzz_%.cpp $(FUZZ_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_CXXFLAGS) -fsanitize=fuzzer $< $(FUZZ_OBJECTS) $(FUZZ_LIBS) -o $@

-include $(FUZZ_OBJECTS:.o=.d)

fuzz-build:
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 || $(SUDO) apt-get install -y -q clang-14
	$(MAKE) -j $(JOBS) $(FUZZ_TARGETS)

fuzz: fuzz-build
	@for target in $(FUZZ_TARGETS); do \
	  name=$${target#$(FUZZ_DIR)/fuzz_}; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name $(FUZZ_DIR)/crashes/$$name tests/fuzz/corpus/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  ./$$target -max_total_time=$(FUZZ_SECONDS) $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS)) -close_fd_mask=3 \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$name/ $(FUZZ_DIR)/corpus/$$name tests/fuzz/corpus/$$name \
	    > $(FUZZ_DIR)/$$name.log 2>&1 || { echo "$$name: a finding, see $(FUZZ_DIR)/$$name.log"; exit 1; }; \
	  grep -a "^#" $(FUZZ_DIR)/$$name.log | tail -n 1; \
	done

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(BUILD_SAN) build-bench build-fuzz

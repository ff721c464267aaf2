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
  python3-distributed libspng-dev

.PHONY: all deps build build-san test test-plain test-san demo bench fuzz format clean install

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

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The demo builds only the tool and its helpers, not the test suite.
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target gmc gmc-synth gmc-score
	@bash tools/demo.sh $(BUILD)

bench: deps
	@[ -f /usr/include/benchmark/benchmark.h ] || $(SUDO) apt-get install -y -q libbenchmark-dev
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DGMC_BENCH=ON -DGMC_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	./build-bench/gmc_bench

# Feeds random descriptors and picture files to the file library for a minute.
FUZZ_SECONDS ?= 60
fuzz:
	@command -v clang++-14 >/dev/null 2>&1 || $(SUDO) apt-get install -y -q clang-14
	mkdir -p build-fuzz/corpus
	clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined,float-cast-overflow \
	  -fno-sanitize-recover=all -Ifilelib tests/fuzz/fuzz_descriptor.cpp filelib/*.cpp -o build-fuzz/fuzz_descriptor
	./build-fuzz/fuzz_descriptor -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build-fuzz/corpus

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(BUILD_SAN) build-bench build-fuzz

# All set-up goes through here: each target first installs what is missing (scripts/install-deps).
#   make run    build and open the window
#   make test   sanitizer builds (ASan+UBSan for everything, TSan for all but the window), every test
#   make bench  optimised build, then one `name: value unit` line per figure
#   make printer  build and open the virtual receipt printer
#   make package  the Debian package, build/package/vantrel-print-demo_*.deb
JOBS  ?= $(shell nproc)
BUILD ?= build

.PHONY: deps run printer test bench package format clean

deps:
	@scripts/install-deps

run: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/release -j $(JOBS) --target vantrel-print-demo
	scripts/run-app $(BUILD)/release/app/vantrel-print-demo

printer: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/release -j $(JOBS) --target vantrel-virtual-printer
	scripts/run-app $(BUILD)/release/printer/vantrel-virtual-printer

test: deps
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DVP_SANITIZE=address,undefined -DVP_WERROR=ON
	cmake --build $(BUILD)/asan -j $(JOBS)
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DVP_SANITIZE=thread -DVP_NO_QT=ON -DVP_WERROR=ON
	cmake --build $(BUILD)/tsan -j $(JOBS)
	QT_QPA_PLATFORM=offscreen scripts/mask-serial ctest --test-dir $(BUILD)/tsan --output-on-failure
	QT_QPA_PLATFORM=offscreen scripts/mask-serial ctest --test-dir $(BUILD)/asan --output-on-failure

# The figures are the last lines; the benchmarks' own remarks go to $(BUILD)/bench/remarks.log,
# which is shown only when one of them fails.
bench: deps
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DVP_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)
	@: > $(BUILD)/bench/remarks.log
	@sync  # the build's files go to disk now, not in the middle of a figure
	@QT_QPA_PLATFORM=offscreen scripts/mask-serial bash -c \
	  'for b in $(BUILD)/bench/bench/bench_*; do \
	     [ -x "$$b" ] || continue; \
	     "$$b" 2>>$(BUILD)/bench/remarks.log || { cat $(BUILD)/bench/remarks.log >&2; exit 1; }; \
	   done'

# Optimised with Debian's hardening flags; only the programs are built.
package: deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(BUILD)/package -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(BUILD)/package -j $(JOBS)
	cd $(BUILD)/package && cpack -G DEB
	@ls $(BUILD)/package/*.deb

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)

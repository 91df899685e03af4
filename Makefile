# The two set-up commands of the README: `make run` and `make test`.
NPROC := $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps build run test unit fuzz bench format clean

deps:
	scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release --target tamberlyn-host tamberlyn-device tamberlyn-camera-service ui-snap

# The host runs as the app only from an Applications folder: install the bundle folder into
# ~/Applications/Tamberlyn Host and start it from there. The camera service and the microphone
# come with the bundle; the onboarding's Install buttons install them: the camera service as a
# user unit, the microphone with an administrator's consent.
APP_BUNDLE := $(HOME)/Applications/Tamberlyn Host

run: build
	mkdir -p "$(APP_BUNDLE)"
	install -m 0755 build/release/host/tamberlyn-host "$(APP_BUNDLE)/tamberlyn-host"
	install -m 0755 build/release/tools/tamberlyn-device "$(APP_BUNDLE)/tamberlyn-device"
	install -m 0644 build/release/host/Info.json "$(APP_BUNDLE)/Info.json"
	# The bundle's own icon: the light application icon, 256 px, drawn by the design system.
	build/release/tools/ui-snap --app-icon 256 --scheme ice --out build/release/host >/dev/null
	install -m 0644 build/release/host/app-icon-ice-256.png "$(APP_BUNDLE)/tamberlyn.png"
	install -d "$(APP_BUNDLE)/TamberlynMicrophone.driver"
	install -m 0644 microphone-plugin/Info.json "$(APP_BUNDLE)/TamberlynMicrophone.driver/Info.json"
	install -m 0755 build/release/camera-extension/tamberlyn-camera-service \
		"$(APP_BUNDLE)/tamberlyn-camera-service"
	"$(APP_BUNDLE)/tamberlyn-host"

# Fuzz targets run first, for a bounded time each; the sanitized suites run last so the run ends
# with their summary. Each test starts the private services it needs (Xvfb, PulseAudio, a bus,
# a DNS-SD daemon in its own network namespace) and stops them by process id.
test: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --parallel $(NPROC)
	ctest --preset fuzz --parallel $(NPROC)
	cmake --preset ci
	cmake --build --preset ci --parallel $(NPROC)
	ctest --preset ci --parallel $(NPROC)

# The sanitized suites alone, without fuzzing.
unit: deps
	cmake --preset ci
	cmake --build --preset ci --parallel $(NPROC)
	ctest --preset ci --parallel $(NPROC)

# Every benchmark, then one table of every ratio to its baseline; fails when one is not met or a
# benchmark reported an error instead of a figure.
bench:
	scripts/install-deps --bench
	cmake --preset release
	cmake --build --preset release --parallel $(NPROC)
	scripts/run-benches build/release/bench

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

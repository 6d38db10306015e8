#pragma once
// The one clock and sleeper of the library. Every fixed wait and time-out of the system goes
// through it. Real time by default; tests and the simulator scale it so that a 20 s wait takes
// 20 ms (scale 0.001), while now() still advances by the nominal 20 s.
#include <atomic>

namespace hlapi {

class Clock {
public:
    static Clock& instance();

    // Real seconds per nominal second (1 = real time). Must be positive.
    void setScale(double scale);
    double scale() const;

    // Nominal seconds since an arbitrary fixed point (monotonic).
    double now() const;

    // Sleeps a nominal duration.
    void sleep(double seconds) const;

    // Sleeps a nominal duration, waking early when *cancel becomes true; returns false when
    // woken by the cancel flag.
    bool sleepUnless(double seconds, const std::atomic<bool>& cancel) const;

    // The real duration in seconds that stands for a nominal one (for socket time-outs).
    double real(double seconds) const;

private:
    std::atomic<double> scale_{1.0};
};

// Shorthand for the process clock.
inline Clock& sysclock() {
    return Clock::instance();
}

// Sets a clock scale for the lifetime of the object (tests).
class ScopedClockScale {
public:
    explicit ScopedClockScale(double scale) : previous_(Clock::instance().scale()) {
        Clock::instance().setScale(scale);
    }
    ~ScopedClockScale() { Clock::instance().setScale(previous_); }
    ScopedClockScale(const ScopedClockScale&) = delete;
    ScopedClockScale& operator=(const ScopedClockScale&) = delete;

private:
    double previous_;
};

}  // namespace hlapi

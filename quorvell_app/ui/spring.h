#pragma once

namespace quorvell {

struct SpringDescription {
    double mass = 1;
    double stiffness = 100;
    double damping = 10;
    // Damping for a given ratio (1 = critical: fastest settling without overshoot).
    static SpringDescription withDampingRatio(double mass, double stiffness, double ratio = 1.0);
};

struct SpringTolerance {
    double distance = 1e-3;
    double velocity = 1e-3;
};

// A damped spring from `start` towards `end` with an initial velocity, in
// closed form (critically, over- and under-damped), so any time can be
// evaluated directly. Time in seconds, velocity in units per second.
class SpringSimulation {
public:
    SpringSimulation(
        SpringDescription spring, double start, double end, double velocity, SpringTolerance tolerance = {});

    double x(double t) const;
    double dx(double t) const;
    // At rest: within the tolerance of the end, and slow.
    bool isDone(double t) const;
    double end() const { return _end; }

private:
    enum class Kind { critical, over, under };
    Kind _kind;
    double _end;
    double _r1 = 0;
    double _r2 = 0;
    double _c1 = 0;
    double _c2 = 0;
    double _w = 0;
    SpringTolerance _tolerance;
};

} // namespace quorvell

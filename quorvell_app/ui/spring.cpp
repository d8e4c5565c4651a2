#include "ui/spring.h"

#include <cmath>

namespace quorvell {

SpringDescription SpringDescription::withDampingRatio(double mass, double stiffness, double ratio)
{
    return {mass, stiffness, ratio * 2.0 * std::sqrt(mass * stiffness)};
}

SpringSimulation::SpringSimulation(
    SpringDescription s, double start, double end, double velocity, SpringTolerance tolerance)
    : _end(end)
    , _tolerance(tolerance)
{
    const double d = start - end; // displacement from rest
    const double cmk = s.damping * s.damping - 4 * s.mass * s.stiffness;
    if (std::abs(cmk) < 1e-12) {
        _kind = Kind::critical;
        _r1 = -s.damping / (2 * s.mass);
        _c1 = d;
        _c2 = velocity - _r1 * d;
    } else if (cmk > 0) {
        _kind = Kind::over;
        _r1 = (-s.damping - std::sqrt(cmk)) / (2 * s.mass);
        _r2 = (-s.damping + std::sqrt(cmk)) / (2 * s.mass);
        _c2 = (velocity - _r1 * d) / (_r2 - _r1);
        _c1 = d - _c2;
    } else {
        _kind = Kind::under;
        _w = std::sqrt(-cmk) / (2 * s.mass);
        _r1 = -s.damping / (2 * s.mass);
        _c1 = d;
        _c2 = (velocity - _r1 * d) / _w;
    }
}

double SpringSimulation::x(double t) const
{
    switch (_kind) {
    case Kind::critical:
        return _end + (_c1 + _c2 * t) * std::exp(_r1 * t);
    case Kind::over:
        return _end + _c1 * std::exp(_r1 * t) + _c2 * std::exp(_r2 * t);
    case Kind::under:
        return _end + std::exp(_r1 * t) * (_c1 * std::cos(_w * t) + _c2 * std::sin(_w * t));
    }
    return _end;
}

double SpringSimulation::dx(double t) const
{
    switch (_kind) {
    case Kind::critical:
        return std::exp(_r1 * t) * (_c2 + _r1 * (_c1 + _c2 * t));
    case Kind::over:
        return _c1 * _r1 * std::exp(_r1 * t) + _c2 * _r2 * std::exp(_r2 * t);
    case Kind::under: {
        const double e = std::exp(_r1 * t);
        const double c = std::cos(_w * t);
        const double sn = std::sin(_w * t);
        return e * (_r1 * (_c1 * c + _c2 * sn) + _w * (_c2 * c - _c1 * sn));
    }
    }
    return 0;
}

bool SpringSimulation::isDone(double t) const
{
    return std::abs(x(t) - _end) < _tolerance.distance && std::abs(dx(t)) < _tolerance.velocity;
}

} // namespace quorvell

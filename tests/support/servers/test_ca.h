// A throw-away certificate authority made at fixture set-up: a CA certificate
// and leaf certificates for "localhost", 127.0.0.1 and any names a test asks for.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvell::testsrv {

struct Leaf {
    std::string certPem;
    std::string keyPem;
};

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& caPem() const { return _caPem; }
    // Names that parse as IP addresses become IP entries, the rest DNS entries.
    Leaf issue(const std::vector<std::string>& names) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::string _caPem;
};

} // namespace quorvell::testsrv

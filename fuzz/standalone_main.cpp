// Runs a fuzz target without libFuzzer, so that compilers without it (GCC in
// the sanitizer build) can build and exercise the targets:
//
//     <target> [-runs=N] [-seed=N] [-max_len=N] [FILE|DIR]...
//
// Each named file (or each file in a named folder) is run once and joins the
// pool of earlier inputs, then N inputs (default 2000) are made from a fixed
// seed: random bytes, runs of JSON-like and wire-like tokens, one token
// repeated up to the length limit (deep nesting, long runs), and mutations
// (byte flips, inserts, cuts, splices) of earlier inputs. Made inputs are at
// most -max_len bytes (default 4096, as libFuzzer's); named files run whole. There is no coverage guidance: this is a
// smoke run that shares the sanitizer build; fuzzing sessions use the clang fuzz preset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ":",
    ",",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "null",
    "true",
    "false",
    "0",
    "-1",
    "1e308",
    "18446744073709551616",
    "\"type\"",
    "\"id\"",
    "\"v\"",
    "\"events\"",
    "\"text\"",
    "\"ts\"",
    "\"\"",
    "/",
    "=",
    "&",
    "?",
    "#",
    "%00",
    "%",
    "http://",
    "https://",
    "ws://",
    "127.0.0.1",
    "[::1]",
    ":443",
    "\n",
    "\r\n",
    " ",
    "\t",
    "\xff",
    "\xc3\xa9",
    "\xf0\x9f\x98\x80",
    "\xed\xa0\x80",
    "AAAA",
    "====",
};

constexpr std::size_t kPoolSize = 64;

void runOne(const Bytes& input)
{
    // A copy of exactly the input's size, so reads past its end are caught.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
}

bool runFile(const std::filesystem::path& path, std::vector<Bytes>& seeds)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runOne(input);
    seeds.push_back(input);
    return true;
}

class Generator {
public:
    Generator(std::uint64_t seed, std::size_t maxLen, std::vector<Bytes> seeds)
        : random_(seed)
        , maxLen_(maxLen)
        , pool_(std::move(seeds))
    {
        if (pool_.size() > kPoolSize) {
            pool_.resize(kPoolSize);
        }
        for (auto& input : pool_) {
            if (input.size() > maxLen_) {
                input.resize(maxLen_);
            }
        }
    }

    Bytes next()
    {
        Bytes input;
        switch (pick(5)) {
        case 0:
            input = randomBytes();
            break;
        case 1:
            input = tokens();
            break;
        case 2:
            input = repeated();
            break;
        default:
            input = pool_.empty() ? tokens() : mutate(pool_[pick(pool_.size())]);
            break;
        }
        if (input.size() > maxLen_) {
            input.resize(maxLen_);
        }
        if (pool_.size() < kPoolSize) {
            pool_.push_back(input);
        } else {
            pool_[pick(pool_.size())] = input;
        }
        return input;
    }

private:
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }

    Bytes randomBytes()
    {
        Bytes out(pick(maxLen_ + 1));
        for (auto& b : out) {
            b = byte();
        }
        return out;
    }

    void appendToken(Bytes& out)
    {
        const std::string_view token = kTokens[pick(std::size(kTokens))];
        out.insert(out.end(), token.begin(), token.end());
    }

    Bytes tokens()
    {
        Bytes out;
        const std::size_t count = 1 + pick(48);
        for (std::size_t i = 0; i < count && out.size() < maxLen_; ++i) {
            appendToken(out);
        }
        return out;
    }

    // One token over and over, up to the length limit, then the rest of a
    // token run: "[[[[...", "{\"a\":{\"a\":..." and the like.
    Bytes repeated()
    {
        Bytes unit;
        appendToken(unit);
        if (pick(2) == 0) {
            appendToken(unit);
        }
        Bytes out;
        const std::size_t target = pick(maxLen_ + 1);
        while (out.size() + unit.size() <= target) {
            out.insert(out.end(), unit.begin(), unit.end());
        }
        const Bytes tail = tokens();
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }

    Bytes mutate(Bytes input)
    {
        const std::size_t steps = 1 + pick(4);
        for (std::size_t i = 0; i < steps; ++i) {
            switch (pick(5)) {
            case 0:
                if (!input.empty()) {
                    input[pick(input.size())] ^= static_cast<std::uint8_t>(1U << pick(8));
                }
                break;
            case 1:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), byte());
                break;
            case 2:
                if (!input.empty()) {
                    input.resize(pick(input.size()));
                }
                break;
            case 3: {
                Bytes token;
                appendToken(token);
                input.insert(
                    input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), token.begin(), token.end());
                break;
            }
            default: {
                const Bytes& other = pool_[pick(pool_.size())];
                const std::size_t from = pick(other.size() + 1);
                input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            }
        }
        return input;
    }

    std::mt19937_64 random_;
    std::size_t maxLen_;
    std::vector<Bytes> pool_;
};

bool numberOption(std::string_view arg, std::string_view name, std::uint64_t& value)
{
    if (arg.substr(0, name.size()) != name) {
        return false;
    }
    value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t runs = 2000;
    std::uint64_t seed = 1;
    std::uint64_t maxLen = 4096;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (numberOption(arg, "-runs=", runs) || numberOption(arg, "-seed=", seed)
            || numberOption(arg, "-max_len=", maxLen)) {
            continue;
        }
        if (arg.starts_with("-")) {
            continue; // other libFuzzer options do not apply here
        }
        inputs.emplace_back(arg);
    }
    bool ok = true;
    std::vector<Bytes> seeds;
    for (const auto& path : inputs) {
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end()); // the same order on every machine
            for (const auto& file : files) {
                ok = runFile(file, seeds) && ok;
            }
        } else {
            ok = runFile(path, seeds) && ok;
        }
    }
    Generator generator(seed, static_cast<std::size_t>(std::max<std::uint64_t>(maxLen, 1)), std::move(seeds));
    for (std::uint64_t i = 0; i < runs; ++i) {
        runOne(generator.next());
    }
    std::printf("%llu inputs made from seed %llu, %zu named\n", static_cast<unsigned long long>(runs),
        static_cast<unsigned long long>(seed), inputs.size());
    return ok ? 0 : 1;
}

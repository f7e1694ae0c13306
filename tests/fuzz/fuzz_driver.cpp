// Runs a fuzz target without libFuzzer: seed inputs, then random mutations of them,
// for a bounded number of runs and seconds. Built with the sanitizers, a fault stops
// the run with their report; the seed of the random source is fixed, so a failure
// repeats.
#include "core/clock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Defined by the one fuzz target this driver is linked with. It reports a failure by aborting, so
// returning at all counts as a pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The first byte of a seed is the one targets read as a mode or as the size of their reads: for
// the HTTP target, 0x03 cuts the stream into pieces of 4 bytes. The zero byte needs its explicit
// length, because a plain C string would end there and come out empty.
std::vector<std::string> seeds() {
    return {
        std::string("\x03") + "GET /rest/v1/profiles?select=id,name,p:profiles!inner(a,b)&or=(a.eq.1,and(b.gt.2,c.is.null))"
                              "&order=a.desc.nullslast&limit=5 HTTP/1.1\r\nHost: a\r\napikey: k\r\n\r\n",
        std::string("\x07") + "POST /rest/v1/items?on_conflict=a,b HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n"
                              "Prefer: return=representation\r\n\r\n[{\"a\":\"b\"}]",
        std::string("\x01") + "GET /rest/v1/t?name=in.(%22a%2Cb%22,c)&x=like.*a+b*&y=not.eq.%E2%82%AC HTTP/1.1\r\n"
                              "Host: a\r\nConnection: keep-alive\r\n\r\nGET /auth/v1/health HTTP/1.1\r\nHost: b\r\n\r\n",
        std::string("\x0f") + "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                              "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
        std::string("\x00", 1) + "select=a(b(c(d)))&and=(or(a.eq.1,b.eq.2),not.and(c.eq.3))&order=a,b.asc",
    };
}

void mutate(std::string& input, std::mt19937& random) {
    static const char* kTokens[] = {"(", ")", ",", "\"", "\\", "%", "%0", "+", "&", "=", "\r\n", "\r\n\r\n", ":",
                                    "Content-Length: 99999999999\r\n", "Transfer-Encoding: chunked\r\n", "or=(", "not."};
    const int edits = 1 + int(random() % 8);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, so that insertions can also append; the overwrite and
        // erase cases check for that position themselves.
        const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 5) {
        case 0:
            if (!input.empty() && at < input.size()) input[at] = char(random() % 256);
            break;
        case 1: input.insert(at, kTokens[random() % (sizeof kTokens / sizeof *kTokens)]); break;
        case 2: if (at < input.size()) input.erase(at, 1 + random() % 16); break;
        case 3: {
            // Duplicates up to 64 bytes in place, clipped to what follows the position; at the
            // very end the length is 0 and nothing changes.
            const size_t length = std::min<size_t>(input.size() - std::min(at, input.size()), 1 + random() % 64);
            input.insert(at, input.substr(at, length));
            break;
        }
        // A run of up to 200 equal characters, an opening bracket three times in four, drives
        // nested parsers deep.
        default: input.insert(at, std::string(1 + random() % 200, "((()"[random() % 4])); break;
        }
    }
    if (input.size() > 64 * 1024) input.resize(64 * 1024);
}

long argument(int argc, char** argv, const char* name, long fallback) {
    // Stops one short of the end, so a name given last without a value yields the fallback. The
    // first match wins, and a value that is not a number reads as 0.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const long runs = argument(argc, argv, "--runs", 100000);
    const long seconds = argument(argc, argv, "--seconds", 20);
    std::mt19937 random(uint32_t(argument(argc, argv, "--seed", 1)));
    const auto corpus = seeds();
    const qint64 start = velm::core::clock().monotonicMs();
    long done = 0;
    // The time is checked only between runs, so a single run that hangs is not cut short.
    for (; done < runs && velm::core::clock().monotonicMs() - start < seconds * 1000; ++done) {
        // Each run starts from a fresh copy of a seed, so edits never pile up across runs. With
        // five seeds, runs 0 to 4 pass them unchanged and run 7 mutates seed 2.
        std::string input = corpus[size_t(done) % corpus.size()];
        if (done >= long(corpus.size())) mutate(input, random);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("fuzz: %ld runs without a fault\n", done);
    return 0;
}

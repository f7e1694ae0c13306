// Fuzz target: bytes from a client, through the request reader (framing, head, body),
// the query-string decoder and the REST query parsers. Nothing may crash, hang or
// read out of bounds; refusals are expected.
#include "backend/devserver/api_error.h"
#include "backend/devserver/http_request_reader.h"
#include "backend/devserver/query_string.h"
#include "backend/devserver/query_syntax.h"

#include <cstddef>
#include <cstdint>

using namespace velm::devserver;

namespace {

void parseQuery(const QueryItems& items) {
    for (const auto& [key, value] : items) {
        try {
            if (key == "select") parseSelect(value);
            else if (key == "or" || key == "and" || key == "not.or") parseLogic(key, value);
            else if (key == "order") parseOrder(value);
            else parseFilter(key, value);
        } catch (const ApiError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the stream is cut into reads, as a network would.
    const size_t step = size_t(data[0] % 16) + 1;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));

    HttpLimits limits;
    limits.maxHeadBytes = 4096;
    limits.maxBodyBytes = 8192;
    limits.maxHeaderCount = 32;
    HttpRequestReader reader(limits);
    qsizetype at = 0;
    int requests = 0;
    while (at < bytes.size() && requests < 64) {
        const QByteArrayView piece = bytes.sliced(at, std::min<qsizetype>(qsizetype(step), bytes.size() - at));
        qsizetype used = 0;
        while (used < piece.size()) {
            const qsizetype took = reader.feed(piece.sliced(used));
            used += took;
            if (reader.state() == HttpRequestReader::State::Complete) {
                const HttpCall call = reader.take();
                parseQuery(call.query);
                ++requests;
            } else if (reader.state() == HttpRequestReader::State::Failed) {
                return 0;
            } else if (took == 0) {
                break;
            }
        }
        at += piece.size();
    }

    // The same bytes as a query string straight away.
    if (auto items = parseQueryString(bytes)) parseQuery(*items);
    decodePath(bytes);
    return 0;
}

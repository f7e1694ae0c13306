#include "backend/devserver/http_request_reader.h"

#include "backend/devserver/query_string.h"

#include <algorithm>

namespace velm::devserver {
namespace {

constexpr int kMaxMethodLength = 16;
constexpr int kMaxLengthDigits = 15;

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Header values: visible characters, spaces, tabs and bytes of UTF-8 text; no controls.
bool isFieldValue(QByteArrayView text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

bool isTargetChar(char c) { return c > 0x20 && c < 0x7f && c != '#'; }

bool hasControl(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t')) text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t')) text.chop(1);
    return text;
}

}  // namespace

qsizetype HttpRequestReader::feed(QByteArrayView bytes) {
    qsizetype consumed = 0;
    if (state_ == State::Idle) {
        // Stray line ends between requests are tolerated, as clients send them.
        while (consumed < bytes.size() && (bytes[consumed] == '\r' || bytes[consumed] == '\n')) ++consumed;
        if (consumed == bytes.size()) return consumed;
        state_ = State::ReadingHead;
    }
    if (state_ == State::ReadingHead) {
        const QByteArrayView rest = bytes.sliced(consumed);
        const qsizetype before = buffer_.size();
        const qsizetype room = qsizetype(limits_.maxHeadBytes) + 4 - before;
        const qsizetype taken = std::min(rest.size(), std::max<qsizetype>(room, 0));
        buffer_.append(rest.first(taken));
        const qsizetype end = buffer_.indexOf("\r\n\r\n", std::max<qsizetype>(before - 3, 0));
        if (end < 0) {
            if (buffer_.size() >= qsizetype(limits_.maxHeadBytes) + 4) {
                fail(431, "Request header fields too large");
            }
            return consumed + taken;
        }
        // Bytes after the head came from this call and are not taken by the head.
        consumed += taken - (buffer_.size() - (end + 4));
        parseHead(QByteArrayView(buffer_).first(end));
        buffer_.clear();
        buffer_.squeeze();
        if (state_ == State::Failed) return consumed;
        if (bodyLength_ == 0) {
            state_ = State::Complete;
            return consumed;
        }
        state_ = State::ReadingBody;
    }
    if (state_ == State::ReadingBody) {
        const qsizetype taken = std::min<qsizetype>(bodyLength_ - call_.body.size(), bytes.size() - consumed);
        call_.body.append(bytes.sliced(consumed, taken));
        consumed += taken;
        if (call_.body.size() == bodyLength_) state_ = State::Complete;
    }
    return consumed;
}

void HttpRequestReader::parseHead(QByteArrayView head) {
    QList<QByteArrayView> lines;
    for (qsizetype start = 0; start <= head.size();) {
        qsizetype end = head.indexOf("\r\n", start);
        if (end < 0) end = head.size();
        lines.append(head.sliced(start, end - start));
        start = end + 2;
    }
    for (const auto& line : lines) {
        if (line.contains('\r') || line.contains('\n')) return fail(400, "Bare CR or LF in the request head");
    }

    const QByteArrayView requestLine = lines.takeFirst();
    const qsizetype space1 = requestLine.indexOf(' ');
    const qsizetype space2 = space1 < 0 ? -1 : requestLine.indexOf(' ', space1 + 1);
    if (space2 < 0 || requestLine.indexOf(' ', space2 + 1) >= 0) return fail(400, "Malformed request line");
    const QByteArrayView method = requestLine.first(space1);
    const QByteArrayView target = requestLine.sliced(space1 + 1, space2 - space1 - 1);
    const QByteArrayView version = requestLine.sliced(space2 + 1);
    if (method.isEmpty() || method.size() > kMaxMethodLength ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return fail(400, "Malformed request method");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return version.startsWith("HTTP/") ? fail(505, "HTTP version not supported") : fail(400, "Malformed request line");
    }
    if (!target.startsWith('/') || !std::all_of(target.begin(), target.end(), isTargetChar)) {
        return fail(400, "Malformed request target");
    }
    const qsizetype mark = target.indexOf('?');
    QString error;
    const auto path = decodePath(mark < 0 ? target : target.first(mark), &error);
    const auto query = mark < 0 ? std::optional<QueryItems>(QueryItems{}) : parseQueryString(target.sliced(mark + 1), &error);
    if (!path || !query) return fail(400, "Malformed request target: " + error);
    if (hasControl(*path)) return fail(400, "Malformed request target: control character in the path");

    call_.method = method.toByteArray();
    call_.path = *path;
    call_.query = *query;
    if (lines.size() > limits_.maxHeaderCount) return fail(431, "Too many request header fields");

    std::optional<QByteArrayView> contentLength;
    bool transferEncoding = false, expectContinue = false;
    int hosts = 0;
    keepAlive_ = version == "HTTP/1.1";
    for (const auto& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.first(colon))) return fail(400, "Malformed header field");
        const QByteArrayView name = line.first(colon);
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isFieldValue(value)) return fail(400, "Malformed header field value");
        const auto is = [&](const char* wanted) { return name.compare(wanted, Qt::CaseInsensitive) == 0; };
        if (is("content-length")) {
            if (contentLength && *contentLength != value) return fail(400, "Conflicting Content-Length fields");
            contentLength = value;
        } else if (is("transfer-encoding")) {
            transferEncoding = true;
        } else if (is("host")) {
            ++hosts;
        } else if (is("connection")) {
            for (const auto& option : value.toByteArray().split(',')) {
                const QByteArray o = option.trimmed().toLower();
                if (o == "close") keepAlive_ = false;
                else if (o == "keep-alive") keepAlive_ = true;
            }
        } else if (is("expect")) {
            if (value.compare("100-continue", Qt::CaseInsensitive) != 0) return fail(417, "Expectation failed");
            expectContinue = true;
        }
        call_.headers.append({name.toByteArray(), value.toByteArray()});
    }
    if (version == "HTTP/1.1" && hosts != 1) return fail(400, "A request needs exactly one Host field");
    if (transferEncoding) {
        return contentLength ? fail(400, "Both Transfer-Encoding and Content-Length") : fail(411, "A request body needs Content-Length");
    }
    bodyLength_ = 0;
    if (contentLength) {
        if (contentLength->isEmpty() || contentLength->size() > kMaxLengthDigits ||
            !std::all_of(contentLength->begin(), contentLength->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(400, "Malformed Content-Length");
        }
        bodyLength_ = contentLength->toLongLong();
        const qint64 maxBody =
            call_.path.startsWith(QLatin1String("/storage/v1/")) ? limits_.maxUploadBytes : limits_.maxBodyBytes;
        if (bodyLength_ > maxBody) {
            return fail(413, QString("Request body larger than %1 bytes").arg(maxBody));
        }
    }
    expectContinue_ = expectContinue && bodyLength_ > 0;
}

HttpCall HttpRequestReader::take() {
    HttpCall call = std::move(call_);
    call_ = HttpCall();
    bodyLength_ = 0;
    expectContinue_ = false;
    state_ = State::Idle;
    return call;
}

void HttpRequestReader::fail(int status, QString message) {
    state_ = State::Failed;
    failureStatus_ = status;
    failureMessage_ = std::move(message);
    keepAlive_ = false;
}

}  // namespace velm::devserver

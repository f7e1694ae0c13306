#pragma once

// Raw sqlite3 on the chat database's own file: the baselines the benchmarks set beside the
// project's calls, with the same PRAGMAs and values.
#include <QString>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace velm::bench {

inline const char* const kPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000; "
                             "PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;";

inline sqlite3* openRaw(const QString& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw open failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
    return db;
}

inline sqlite3_stmt* prepareRaw(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "raw prepare failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
    return st;
}

inline void stepDone(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
}

// A raw reader's row: every column as a Qt value.
struct RawRow {
    std::vector<QString> texts;
    std::vector<qint64> numbers;
};

inline std::vector<RawRow> readRaw(sqlite3_stmt* st) {
    std::vector<RawRow> rows;
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        RawRow row;
        row.texts.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                row.numbers.push_back(sqlite3_column_int64(st, i));
                break;
            case SQLITE_TEXT:
                row.texts.push_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                      sqlite3_column_bytes(st, i)));
                break;
            default:
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_reset(st);
    return rows;
}

// Seconds per call of step over a slice of iterations.
inline double secondsPerIteration(const std::function<void()>& step, int iterations) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
}

// The two sides run in alternating slices and each keeps its fastest, so the machine's
// other load falls on both alike; prints "what: project µs, baseline µs, ratio".
inline void printRatio(const char* what, const std::function<void()>& project, const std::function<void()>& baseline,
                       int iterationsPerSlice, int slices = 15) {
    double p = 1e9;
    double b = 1e9;
    for (int i = 0; i < slices; ++i) {
        b = std::min(b, secondsPerIteration(baseline, iterationsPerSlice));
        p = std::min(p, secondsPerIteration(project, iterationsPerSlice));
    }
    std::printf("%-64s %10.2f %10.2f %7.2fx\n", what, p * 1e6, b * 1e6, p / b);
}

}  // namespace velm::bench

// Template data reads: rows per second through a SQLite cursor (a hundred
// converted at a time), the cost of a plain loop over a cached result, and
// of a counted dataset asked again.
//   build/bench_template_data [rows]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/heap.h"
#include "base/streams/memorystream.h"
#include "template/templatedata.h"
#include "template/templatedataprovidersqlite.h"

namespace {

// Fills an in-memory SQLite table and times reads of it through the template data layer. A
// provider over the open database makes a source from named queries, and the source resolves to
// two datasets, the whole table and its first 100 rows. Walk reads a dataset through a cursor,
// while counts are asked of the dataset directly. What should be measured warm is called once
// before its clock starts.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Rewinds after writing, so that the reader starts at the first byte and not at the end.
Stream* Memory(const std::string& text) {
  Stream* s = nullptr;
  MemoryStreamCreate(ProcessHeap(), 0, &s);
  StreamWriteAll(s, text.data(), static_cast<uint32_t>(text.size()));
  StreamSeek(s, 0, StreamSeekBegin);
  return s;
}

// Walks every row of the dataset once, reading each field; the rows read.
long Walk(Dataset* d, const char* const* fields, int fieldCount) {
  DataCursor* c = nullptr;
  if (d->ops->OpenCursor(d, &c) != ResultOk) return -1;
  long rows = 0;
  // Any result but ResultOk ends the walk, and the rows read until then are returned.
  while (c->ops->Next(c) == ResultOk) {
    for (int i = 0; i < fieldCount; i++) {
      TemplateValue v{};
      c->ops->GetValue(c, fields[i], static_cast<uint32_t>(std::char_traits<char>::length(fields[i])), &v);
    }
    rows++;
  }
  c->ops->Release(c);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::atol(argv[1]) : 100000;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The recursion starts from a fixed 1, so a count of 0, or an argument that is no number, still
  // makes one row. Row 3 becomes 'item 3' at 0.75.
  std::string make =
      "CREATE TABLE items(id INT, name TEXT, price DECIMAL(10,2));"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(total) +
      ") INSERT INTO items SELECT i, 'item ' || i, i * 0.25 FROM n;";
  sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr);
  TemplateDataProvider* provider = nullptr;
  TemplateDataSource* source = nullptr;
  SqliteProviderCreateFromHandle(ProcessHeap(), db, nullptr, nullptr, &provider);
  provider->ops->CreateDataSources(
      provider, Memory("all:\nSELECT * FROM items\nsmall:\nSELECT * FROM items LIMIT 100\n"), 1, &source);
  Dataset* all = nullptr;
  Dataset* small = nullptr;
  // The numbers after the strings are their lengths: 3 for "all", 2 for "id".
  DataSourceCallResolve(source, nullptr, nullptr, 0, "all", 3, "id", 2, &all);
  DataSourceCallResolve(source, nullptr, nullptr, 0, "small", 5, "id", 2, &small);
  const char* fields[] = {"id", "name", "price"};

  auto start = std::chrono::steady_clock::now();
  // Timed without a warm-up, so this is the first read of the dataset.
  long rows = Walk(all, fields, 3);
  double t = Seconds(start);
  std::printf("rows through a cursor: %ld in %.3f s, %.0f rows/s, %.2f us/row\n", rows, t, rows / t, t * 1e6 / rows);

  Walk(small, fields, 3);  // the first loop fills the cache
  constexpr int kLoops = 2000;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoops; i++) Walk(small, fields, 3);
  t = Seconds(start);
  std::printf("plain loop over 100 cached rows: %.2f us per loop\n", t * 1e6 / kLoops);

  int64_t count = 0;
  // The first count stays outside the timing; the loop measures only repeats.
  all->ops->Count(all, nullptr, nullptr, 0, &count);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoops; i++) all->ops->Count(all, nullptr, nullptr, 0, &count);
  t = Seconds(start);
  std::printf("count of %lld rows asked again: %.3f us\n", static_cast<long long>(count), t * 1e6 / kLoops);

  // Released from the datasets back to the provider, and the database they read from is closed
  // last.
  all->ops->Release(all);
  small->ops->Release(small);
  source->ops->Release(source);
  provider->ops->Release(provider);
  sqlite3_close(db);
  return 0;
}

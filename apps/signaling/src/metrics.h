#pragma once

// Counters and gauges in the Prometheus text exposition format (version 0.0.4), served at
// GET /metrics. A small writer of the format and a registry of metric families: counters
// are atomic cells raised from any thread, gauges are read when the text is written. Labels
// take values from a list fixed when the family is declared, so nothing a client sends (a
// peer id, an address) can ever become a label.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumafern::signaling::metrics {

enum class Type { counter, gauge };

// `\`, `"` and line feeds escaped, as label values are written.
std::string escape_label_value(std::string_view value);
// `\` and line feeds escaped, as HELP texts are written.
std::string escape_help(std::string_view help);
// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__" (reserved).
bool valid_label_name(std::string_view name);
// A sample value: integers exactly, others in the shortest form that reads back the same,
// "+Inf", "-Inf" and "NaN".
std::string format_value(double value);

// Writes families one after the other: HELP and TYPE lines, then the family's samples.
class TextWriter {
 public:
  void family(std::string_view name, std::string_view help, Type type);
  // `name{label="value"} value`; no braces without a label.
  void sample(std::string_view name, double value, std::string_view label = {},
              std::string_view label_value = {});
  void sample(std::string_view name, uint64_t value, std::string_view label = {},
              std::string_view label_value = {});
  const std::string& text() const { return text_; }

 private:
  void sample_head(std::string_view name, std::string_view label, std::string_view label_value);
  std::string text_;
};

class Registry;

// One named metric with its help text, listed in a Registry in the order declared.
class Family {
 public:
  virtual ~Family() = default;
  virtual void write(TextWriter& out) const = 0;
  const std::string& name() const { return name_; }

 protected:
  Family(Registry& registry, std::string name, std::string help);
  std::string name_;
  std::string help_;
};

// A counter, or a family of counters over one label with a fixed list of values (one cell per
// value; every value is written, zeros included, so that the series exist from the start).
class Counter final : public Family {
 public:
  Counter(Registry& registry, std::string name, std::string help);
  Counter(Registry& registry, std::string name, std::string help, std::string label,
          std::vector<std::string> values);

  // Any thread. An index outside the value list is ignored.
  void inc(std::size_t value_index = 0, uint64_t n = 1) {
    if (value_index < size_) cells_[value_index].n.fetch_add(n, std::memory_order_relaxed);
  }
  template <class E>
  requires std::is_enum_v<E>
  void inc(E value, uint64_t n = 1) { inc(static_cast<std::size_t>(value), n); }
  uint64_t value(std::size_t value_index = 0) const;
  template <class E>
  requires std::is_enum_v<E> uint64_t value(E v)
  const { return value(static_cast<std::size_t>(v)); }
  void write(TextWriter& out) const override;

 private:
  // A cache line each: cells raised by different threads do not contend.
  struct alignas(64) Cell {
    std::atomic<uint64_t> n{0};
  };
  std::string label_;
  std::vector<std::string> values_;
  std::size_t size_ = 1;
  std::unique_ptr<Cell[]> cells_;
};

// A value read when the metrics are written. A gauge without a reader is left out (a feature
// that is not configured, such as the Redis link of a server running alone).
class Gauge final : public Family {
 public:
  Gauge(Registry& registry, std::string name, std::string help);
  void read_with(std::function<double()> read) { read_ = std::move(read); }
  void write(TextWriter& out) const override;

 private:
  std::function<double()> read_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Every family in the order declared.
  std::string render() const;

 private:
  friend class Family;
  // Throws std::invalid_argument for a malformed or repeated name.
  void add(const Family* family);
  std::vector<const Family*> families_;
};

}  // namespace lumafern::signaling::metrics

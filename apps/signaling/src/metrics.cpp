/*
 * Keeps named metrics and writes them out as one text page. A Counter or Gauge adds itself to a
 * Registry through the Family constructor, and render() later has each family write itself into a
 * shared TextWriter. Names are checked once, on registration, while help texts and label values
 * are escaped on each write. The Registry holds plain pointers and takes no lock, so families must
 * outlive rendering and be declared before another thread renders.
 */
#include "metrics.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace lumafern::signaling::metrics {

namespace {

// Digits are refused in first place only; the colon is for metric names, since label names may not
// contain it.
bool name_char(char c, bool first, bool colon) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

bool valid_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0, colon)) return false;
  }
  return true;
}

std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // A raw line feed would end the sample or HELP line early.
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  return escape(value, true);
}

std::string escape_help(std::string_view help) {
  return escape(help, false);
}

bool valid_metric_name(std::string_view name) {
  return valid_name(name, true);
}

bool valid_label_name(std::string_view name) {
  return valid_name(name, false) && !name.starts_with("__");
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double fits int64_t exactly, so 3.0 prints as 3 and the cast cannot
  // overflow.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void TextWriter::family(std::string_view name, std::string_view help, Type type) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name,
                       type == Type::counter ? "counter" : "gauge");
}

void TextWriter::sample_head(std::string_view name, std::string_view label,
                             std::string_view label_value) {
  text_ += name;
  if (!label.empty()) {
    // Doubled braces are literal ones to fmt: label `reason` with value `full` gives
    // {reason="full"}.
    text_ += fmt::format("{{{}=\"{}\"}}", label, escape_label_value(label_value));
  }
  text_.push_back(' ');
}

void TextWriter::sample(std::string_view name, double value, std::string_view label,
                        std::string_view label_value) {
  sample_head(name, label, label_value);
  text_ += format_value(value);
  text_.push_back('\n');
}

// Counts stay integers here, because a double loses low digits above 2^53.
void TextWriter::sample(std::string_view name, uint64_t value, std::string_view label,
                        std::string_view label_value) {
  sample_head(name, label, label_value);
  text_ += fmt::format("{}\n", value);
}

Family::Family(Registry& registry, std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {
  // The derived part is not built yet, so add() may read the name but must not call write().
  registry.add(this);
}

Counter::Counter(Registry& registry, std::string name, std::string help)
    : Family(registry, std::move(name), std::move(help)), cells_(std::make_unique<Cell[]>(1)) {}

// Members initialise in their declared order, so size_ and cells_ can use values_ after the move;
// the parameter `values` must not be read by then.
Counter::Counter(Registry& registry, std::string name, std::string help, std::string label,
                 std::vector<std::string> values)
    : Family(registry, std::move(name), std::move(help)),
      label_(std::move(label)),
      values_(std::move(values)),
      size_(values_.size()),
      cells_(std::make_unique<Cell[]>(values_.size())) {
  if (!valid_label_name(label_) || values_.empty()) {
    throw std::invalid_argument(fmt::format("metric {}: bad label `{}`", name_, label_));
  }
}

// Relaxed loads give each cell's own value, so the samples of one page need not belong to the same
// instant.
uint64_t Counter::value(std::size_t value_index) const {
  return value_index < size_ ? cells_[value_index].n.load(std::memory_order_relaxed) : 0;
}

void Counter::write(TextWriter& out) const {
  out.family(name_, help_, Type::counter);
  if (label_.empty()) {
    out.sample(name_, value());
    return;
  }
  for (std::size_t i = 0; i < size_; ++i) out.sample(name_, value(i), label_, values_[i]);
}

Gauge::Gauge(Registry& registry, std::string name, std::string help)
    : Family(registry, std::move(name), std::move(help)) {}

void Gauge::write(TextWriter& out) const {
  // Leaving before family() drops the HELP and TYPE lines too, not just the sample.
  if (!read_) return;
  out.family(name_, help_, Type::gauge);
  out.sample(name_, read_());
}

void Registry::add(const Family* family) {
  if (!valid_metric_name(family->name())) {
    throw std::invalid_argument(fmt::format("bad metric name `{}`", family->name()));
  }
  // The text format allows one HELP and TYPE block per metric name, hence the refusal of a repeat.
  for (const Family* f : families_) {
    if (f->name() == family->name()) {
      throw std::invalid_argument(fmt::format("metric `{}` declared twice", family->name()));
    }
  }
  families_.push_back(family);
}

std::string Registry::render() const {
  TextWriter out;
  for (const Family* f : families_) f->write(out);
  return out.text();
}

}  // namespace lumafern::signaling::metrics

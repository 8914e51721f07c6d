// Temporary placeholders until the implementations land.
#include "frame/csv_reader.h"
#include "frame/csv_writer.h"
#include "frame/display.h"
#include "frame/kernels.h"
namespace velkor::frame {
// Gives the same error for any bytes and options, so every caller of read_csv takes its failure
// path.
std::expected<Frame, std::string> read_csv(std::span<const std::byte>, const CsvReadOptions&) { return std::unexpected(std::string("not implemented")); }
// Each writer call takes its value and emits nothing, so nothing a caller writes through CsvWriter
// reaches any output.
void CsvWriter::null() {}
void CsvWriter::text(std::string_view) {}
void CsvWriter::i64(std::int64_t) {}
void CsvWriter::f64(double) {}
void CsvWriter::boolean(bool) {}
void CsvWriter::end_row() {}
// The text functions from here to display_frame return an empty string for any input.
std::string write_csv(const Frame&) { return {}; }
void write_rows(CsvWriter&, const Frame&, std::size_t, std::size_t) {}
std::string csv_float_text(double) { return {}; }
std::string display_frame(const Frame&, std::size_t) { return {}; }
// Returns the column unchanged whatever its type, and f64_values below hands out c.f64() as it
// stands.
std::expected<Column, std::string> cast_to_f64(const Column& c) { return c; }
std::expected<std::span<const double>, std::string> f64_values(const Column& c) { return c.f64(); }
// The statistics give no value for any column, and quantile gives a success holding no value
// rather than an error.
std::optional<double> min(const Column&) { return {}; }
std::optional<double> max(const Column&) { return {}; }
std::optional<double> mean(const Column&) { return {}; }
std::optional<double> sample_variance(const Column&) { return {}; }
std::expected<std::optional<double>, std::string> quantile(const Column&, double) { return std::nullopt; }
std::string display_float(double) { return {}; }
std::string display_value(const Column&, std::size_t) { return {}; }
std::optional<std::vector<std::string>> row_display_texts(const Frame&, std::size_t) { return {}; }
// Returns its input unchanged, ignoring the column name; fill_null_zero and take_rows do the same
// with their column and row indices.
std::expected<Frame, std::string> drop_nulls(const Frame& f, std::string_view) { return f; }
std::expected<Column, std::string> fill_null_zero(const Column& c) { return c; }
Frame take_rows(const Frame& f, std::span<const std::size_t>) { return f; }
}

// Column kernels: casts, null counts, aggregates over present values, quantiles, row fetch and
// display texts, and the row/column operations the cleaning steps need. Parallel kernels run
// with oneTBB in the caller's task_arena and give the same result on every run.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace velkor::frame {

//! The column as f64: f64 unchanged (storage shared); i64 and bool converted; str parsed, a
//! text that is not a number becoming absent.
std::expected<Column, std::string> cast_to_f64(const Column& column);

//! The f64 view of a column: an error text unless the column is f64.
std::expected<std::span<const double>, std::string> f64_values(const Column& column);

//! Aggregates over the present values of an f64 column (std::nullopt when there is none or the
//! column is not f64). NaN values are present values: they make mean and variance NaN; min and
//! max skip them unless every present value is NaN.
std::optional<double> min(const Column& column);
std::optional<double> max(const Column& column);
std::optional<double> mean(const Column& column);
//! Sample variance (divisor m - 1); std::nullopt with fewer than 2 present values.
std::optional<double> sample_variance(const Column& column);

//! The q-quantile (0 <= q <= 1) of the present values with linear interpolation between the
//! sorted values at floor(h) and ceil(h), h = q (m - 1). NaN sorts after every number.
//! std::nullopt when there is no present value; an error text for a q outside [0, 1] or a
//! column that is not f64.
std::expected<std::optional<double>, std::string> quantile(const Column& column, double q);
//! Several quantiles at once, selected together (cheaper than one call each).
std::expected<std::vector<std::optional<double>>, std::string> quantiles(const Column& column,
                                                                         std::span<const double> qs);

//! The float display rule: "3.0", "3.25", "9.99999e5", "0.123457", "1.5000e10", ...
std::string display_float(double value);

//! The display text of one value: "null", "true"/"false", decimal integers, texts between
//! double quotes (nothing escaped), floats by display_float.
std::string display_value(const Column& column, std::size_t row);

//! The display texts of row `row` in column order; std::nullopt when the frame has no columns
//! or no such row.
std::optional<std::vector<std::string>> row_display_texts(const Frame& frame, std::size_t row);

//! The rows of `frame` in which column `subset` holds a value, in order; an error text when
//! there is no such column.
std::expected<Frame, std::string> drop_nulls(const Frame& frame, std::string_view subset);

//! The column with every absent value replaced by zero (0, 0.0, false), now all present; an
//! error text for a text column, which has no zero.
std::expected<Column, std::string> fill_null_zero(const Column& column);

//! The given rows of `frame` in the given order (every index < num_rows()).
Frame take_rows(const Frame& frame, std::span<const std::size_t> rows);

}  // namespace velkor::frame

// Our line-plot widget on the GUI toolkit's draw lists: bounds fitted to all points, ticks with
// labels on both axes, a grid and one line. No legend, no titles, no interaction.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lib/point.h"

struct ImVec2;

namespace pimra {

struct PlotBounds {
  double x_min = 0.0;
  double x_max = 1.0;
  double y_min = 0.0;
  double y_max = 1.0;
};

//! The smallest box around the finite coordinates of `points`; a side of zero length is
//! widened around its value so that a flat line sits in the middle of the plot.
[[nodiscard]] PlotBounds fit_bounds(std::span<const Point> points);

//! Tick positions on [lo, hi] at a step of 1, 2 or 5 times a power of ten, about
//! `target_count` of them (at least two intervals' worth of room is assumed).
[[nodiscard]] std::vector<double> nice_ticks(double lo, double hi, int target_count);

//! The label text of a tick at `value` on an axis whose ticks are `step` apart.
[[nodiscard]] std::string tick_label(double value, double step);

//! Adds the plot "pimra_plot" filling the rectangle [min, max) of the current window.
void draw_line_plot(const ImVec2& min, const ImVec2& max, std::span<const Point> points);

}  // namespace pimra

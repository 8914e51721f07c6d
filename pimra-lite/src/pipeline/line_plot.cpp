/*
 * Draws a line plot of a point series into the current GUI window's draw list. fit_bounds picks
 * the data box, nice_ticks picks round tick positions, tick_label formats them, and draw_line_plot
 * lays out the margins, then draws the grid, ticks, labels, border and line. The y ticks come
 * first because the widest y label sets the left margin, and that margin sets the x axis width and
 * so the number of x ticks. Points with a non-finite coordinate split the line into separate runs.
 */
#include "pipeline/line_plot.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pimra {
namespace {

// The first colour of the series palette (one series is all we draw).
constexpr ImU32 kLineColour = IM_COL32(76, 114, 176, 255);
constexpr float kLineWidth = 1.5f;
constexpr float kTickLength = 5.0f;
constexpr float kLabelGap = 4.0f;
// Pixels wanted between neighbouring ticks: labels on the x axis are wider than they are tall.
constexpr float kXTickSpacing = 100.0f;
constexpr float kYTickSpacing = 50.0f;

// Acts only when the range is empty or inverted. Example: lo = hi = 10 gives half 0.5 and [9.5,
// 10.5]; lo = hi = -20 gives [-21, -19]; lo = hi = 0 gives [-0.5, 0.5]. The result always has hi >
// lo, so to_x and to_y never divide by zero.
void widen_if_flat(double& lo, double& hi) {
  if (hi > lo) return;
  const double half = lo == 0.0 ? 0.5 : std::abs(lo) * 0.05;
  lo -= half;
  hi += half;
}

// Example: 430 pixels at a spacing of 100 gives 4. Short or negative lengths still ask for 2.
int target_ticks(float pixels, float spacing) {
  return std::max(2, static_cast<int>(pixels / spacing));
}

// This step is used only to choose the label precision. With fewer than two ticks it falls back to
// the whole range.
double tick_step(const std::vector<double>& ticks, double lo, double hi) {
  return ticks.size() >= 2 ? ticks[1] - ticks[0] : hi - lo;
}

}  // namespace

// The extremes start at plus and minus infinity, so an axis with no finite value ends with min >
// max. That axis then keeps PlotBounds' default [0, 1].
PlotBounds fit_bounds(std::span<const Point> points) {
  double x_min = INFINITY;
  double x_max = -INFINITY;
  double y_min = INFINITY;
  double y_max = -INFINITY;
  for (const Point& p : points) {
    if (std::isfinite(p.x)) {
      x_min = std::min<double>(x_min, p.x);
      x_max = std::max<double>(x_max, p.x);
    }
    if (std::isfinite(p.y)) {
      y_min = std::min<double>(y_min, p.y);
      y_max = std::max<double>(y_max, p.y);
    }
  }
  PlotBounds bounds;
  // This holds only if at least one finite x was seen.
  if (x_min <= x_max) {
    bounds.x_min = x_min;
    bounds.x_max = x_max;
  }
  if (y_min <= y_max) {
    bounds.y_min = y_min;
    bounds.y_max = y_max;
  }
  widen_if_flat(bounds.x_min, bounds.x_max);
  widen_if_flat(bounds.y_min, bounds.y_max);
  return bounds;
}

// Example: lo 0, hi 7.3, target 4 gives raw 1.825, magnitude 1 and normalised 1.825, so the step
// is 2. The first multiple is 0, and the ticks are 0, 2, 4, 6; 8 lies past hi.
std::vector<double> nice_ticks(double lo, double hi, int target_count) {
  std::vector<double> ticks;
  const double range = hi - lo;
  // Returns no ticks for a zero, negative, NaN or infinite range, or a target below 1. The negated
  // comparison is what catches NaN.
  if (!(range > 0.0) || !std::isfinite(range) || target_count < 1) return ticks;
  const double raw = range / target_count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double normalised = raw / magnitude;
  const double step = (normalised < 1.5   ? 1.0
                       : normalised < 3.0 ? 2.0
                       : normalised < 7.0 ? 5.0
                                          : 10.0) *
                      magnitude;
  // The slack keeps a lo that is a multiple of step but lands a hair above it through rounding
  // from losing its own tick.
  const double first = std::ceil(lo / step - 1e-9);
  for (double k = first;; k += 1.0) {
    const double value = k * step;
    // The upper slack keeps a tick that sits on hi. The size check stops the loop after a little
    // over a thousand ticks.
    if (value > hi + step * 1e-9 || ticks.size() > 1000) break;
    // ceil of a small negative number gives -0.0, and its tick would print as "-0". Any value this
    // close to zero is stored as plain 0.
    ticks.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
  }
  return ticks;
}

// Example: step 0.2 gives exponent -1, so 0.4 prints as "0.4"; step 50 gives exponent 1 and no
// decimals. Large values use %g: value 2.5e8 at step 5e7 has exponent 7 and digits 8 - 7 + 1 = 2,
// so it prints "2.5e+08".
std::string tick_label(double value, double step) {
  char text[64];
  if (!(step > 0.0) || !std::isfinite(step)) {
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
  }
  // Steps are 1, 2 or 5 times 10^k: k below zero needs -k decimals, and no more.
  const int exponent = static_cast<int>(std::floor(std::log10(step) + 1e-9));
  if (std::abs(value) < 1e7 && exponent >= -6) {
    std::snprintf(text, sizeof(text), "%.*f", std::max(0, -exponent), value);
  } else {
    const double magnitude = std::max(std::abs(value), step);
    // The digits cover every place from the value's leading digit down to the step's, clamped to
    // between 1 and 15.
    const int digits =
        std::clamp(static_cast<int>(std::floor(std::log10(magnitude))) - exponent + 1, 1, 15);
    std::snprintf(text, sizeof(text), "%.*g", digits, value);
  }
  return text;
}

// The ID push and pop bracket everything drawn here. The final Dummy reserves the rectangle in the
// window layout even when the plot area is too small to draw.
void draw_line_plot(const ImVec2& min, const ImVec2& max, std::span<const Point> points) {
  ImGui::PushID("pimra_plot");
  const ImVec2 size(std::max(0.0f, max.x - min.x), std::max(0.0f, max.y - min.y));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const PlotBounds bounds = fit_bounds(points);
  const float font = ImGui::GetFontSize();
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 grid_colour = ImGui::GetColorU32(ImGuiCol_Text, 0.25f);
  const ImU32 border_colour = ImGui::GetColorU32(ImGuiCol_Text, 0.5f);

  // The y labels' width decides the left margin; the plot's height does not depend on it.
  const float top = min.y + font * 0.5f;
  // Room below the plot holds an x tick, a gap and one line of x labels.
  const float bottom = max.y - (kTickLength + kLabelGap + font);
  const std::vector<double> y_ticks =
      nice_ticks(bounds.y_min, bounds.y_max, target_ticks(bottom - top, kYTickSpacing));
  const double y_step = tick_step(y_ticks, bounds.y_min, bounds.y_max);
  std::vector<std::string> y_labels;
  float label_width = 0.0f;
  for (double tick : y_ticks) {
    y_labels.push_back(tick_label(tick, y_step));
    label_width = std::max(label_width, ImGui::CalcTextSize(y_labels.back().c_str()).x);
  }
  // The left margin is the widest y label plus a gap and a tick, so labels are right-aligned
  // against the ticks.
  const float left = min.x + label_width + kLabelGap + kTickLength;
  const float right = max.x - font;
  // Below 2 pixels in either direction nothing is drawn, but the space is still reserved.
  if (right - left >= 2.0f && bottom - top >= 2.0f) {
    const std::vector<double> x_ticks =
        nice_ticks(bounds.x_min, bounds.x_max, target_ticks(right - left, kXTickSpacing));
    const double x_step = tick_step(x_ticks, bounds.x_min, bounds.x_max);
    const auto to_x = [&](double x) {
      return static_cast<float>(left + (x - bounds.x_min) / (bounds.x_max - bounds.x_min) *
                                           (right - left));
    };
    // Screen y grows downward, so y_min maps to bottom and y_max maps to top.
    const auto to_y = [&](double y) {
      return static_cast<float>(bottom - (y - bounds.y_min) / (bounds.y_max - bounds.y_min) *
                                             (bottom - top));
    };

    // The loop runs by index so each tick pairs with the label measured for the margin above.
    for (std::size_t i = 0; i < y_ticks.size(); ++i) {
      const float y = to_y(y_ticks[i]);
      draw->AddLine(ImVec2(left, y), ImVec2(right, y), grid_colour);
      draw->AddLine(ImVec2(left - kTickLength, y), ImVec2(left, y), border_colour);
      const ImVec2 text = ImGui::CalcTextSize(y_labels[i].c_str());
      draw->AddText(ImVec2(left - kTickLength - kLabelGap - text.x, y - text.y * 0.5f), text_colour,
                    y_labels[i].c_str());
    }
    for (double tick : x_ticks) {
      const float x = to_x(tick);
      draw->AddLine(ImVec2(x, top), ImVec2(x, bottom), grid_colour);
      draw->AddLine(ImVec2(x, bottom), ImVec2(x, bottom + kTickLength), border_colour);
      const std::string label = tick_label(tick, x_step);
      const ImVec2 text = ImGui::CalcTextSize(label.c_str());
      draw->AddText(ImVec2(x - text.x * 0.5f, bottom + kTickLength + kLabelGap), text_colour,
                    label.c_str());
    }
    draw->AddRect(ImVec2(left, top), ImVec2(right, bottom), border_colour);

    // The line breaks wherever a coordinate is not finite.
    draw->PushClipRect(ImVec2(left, top), ImVec2(right, bottom), true);
    std::vector<ImVec2> run;
    run.reserve(points.size());
    // Draws the current run, then empties it. Called with an empty run, as happens after two gaps
    // in a row, it draws nothing.
    const auto flush = [&] {
      if (run.empty()) return;
      // A run that never moves (a lone point between gaps, or a one-point input) has no length
      // to stroke: it shows as a dot of the line's width.
      const bool stays = std::all_of(run.begin(), run.end(), [&](const ImVec2& p) {
        return p.x == run.front().x && p.y == run.front().y;
      });
      if (stays) {
        draw->AddCircleFilled(run.front(), kLineWidth, kLineColour);
      } else {
        draw->AddPolyline(run.data(), static_cast<int>(run.size()), kLineColour, ImDrawFlags_None,
                          kLineWidth);
      }
      run.clear();
    };
    // Each point with a non-finite coordinate ends the current run, so the line has a gap there.
    for (const Point& p : points) {
      if (std::isfinite(p.x) && std::isfinite(p.y)) {
        run.emplace_back(to_x(p.x), to_y(p.y));
      } else {
        flush();
      }
    }
    // Draws the last run, which no gap has ended.
    flush();
    draw->PopClipRect();
  }
  ImGui::Dummy(size);
  ImGui::PopID();
}

}  // namespace pimra

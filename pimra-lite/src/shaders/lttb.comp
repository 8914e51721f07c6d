#version 310 es
// Parallel Largest-Triangle-Three-Buckets: one invocation picks the point of one output bucket.
// Point A is the mean of the previous bucket (not the point chosen there), so every bucket is
// independent of the others and all of them run in one dispatch.
precision highp float;
precision highp int;

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

struct Point {
  float x;
  float y;
};

layout(std430, binding = 0) readonly buffer InputData { Point input_data[]; };
layout(std430, binding = 1) buffer OutputData { Point output_data[]; };
layout(std140, binding = 2) uniform Params {
  uint input_count;
  uint output_count;
} params;

vec2 load(uint i) { return vec2(input_data[i].x, input_data[i].y); }

// First input index of bucket k's successor, i.e. the border between buckets k and k + 1.
uint border(uint k, float s) { return uint(floor(float(k) * s)) + 1u; }

// Mean of the inputs [first, last); the end is kept inside the input.
vec2 bucket_mean(uint first, uint last, uint n) {
  last = min(last, n);
  vec2 sum = vec2(0.0);
  for (uint i = first; i < last; ++i) sum += load(i);
  return sum / float(last - first);
}

void main() {
  uint b = gl_GlobalInvocationID.x;
  uint n = params.input_count;
  uint m = params.output_count;
  if (b >= m) return;
  // With a single input point there are no buckets: every output is that point.
  if (b == 0u || n < 2u) {
    output_data[b] = input_data[0];
    return;
  }
  if (b == m - 1u) {
    output_data[b] = input_data[n - 1u];
    return;
  }

  float s = float(n - 2u) / float(m - 2u);
  uint start = border(b - 1u, s);
  uint end = min(border(b, s), n);

  vec2 a = b == 1u ? load(0u) : bucket_mean(border(b - 2u, s), start, n);
  vec2 c = b == m - 2u ? load(n - 1u) : bucket_mean(end, border(b + 1u, s), n);

  float best_area = -1.0;
  uint selected = start;
  for (uint i = start; i < end; ++i) {
    vec2 p = load(i);
    float area = 0.5 * abs(a.x * (p.y - c.y) + p.x * (c.y - a.y) + c.x * (a.y - p.y));
    // Strictly greater: the earliest of equal areas wins and a NaN area never does.
    if (area > best_area) {
      best_area = area;
      selected = i;
    }
  }
  output_data[b] = input_data[selected];
}

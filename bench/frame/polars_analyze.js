// The Polars peer of frame_bench: `node polars_analyze.js read|analyze PATH THREADS`, run with
// POLARS_MAX_THREADS set to THREADS; prints the same one-line summary.
const pl = require("nodejs-polars");
const fs = require("fs");

const [mode, path, threads] = process.argv.slice(2);
const size = fs.statSync(path).size;
const t0 = process.hrtime.bigint();
const df = pl.readCSV(path, {
  hasHeader: true,
  sep: ",",
  quoteChar: '"',
  inferSchemaLength: 128,
  nThreads: Number(threads),
  dtypes: { value: pl.Float64 },
});
let detail = `rows=${df.height}`;
if (mode === "analyze") {
  const v = pl.col("value");
  const stats = df.select(
    v.min().alias("min"), v.max().alias("max"), v.mean().alias("mean"), v.std().alias("std"),
    v.var().alias("var"), v.quantile(0.95, "linear").alias("p95"),
    v.quantile(0.99, "linear").alias("p99"), v.skew().alias("skew"), v.kurtosis().alias("kurt"));
  const mean = stats.getColumn("mean").get(0);
  const std = stats.getColumn("std").get(0);
  const anomalies = df.filter(v.sub(mean).abs().div(std).gt(3)).head(5);
  const rows = anomalies.rows().map((r) => r.join(","));
  detail += ` mean=${mean.toFixed(6)} std=${std.toFixed(6)} p95=${stats.getColumn("p95").get(0).toFixed(6)}` +
            ` p99=${stats.getColumn("p99").get(0).toFixed(6)} anomalies=${rows.length}`;
}
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(`polars-${mode} seconds=${seconds.toFixed(3)} gbps=${(size / seconds / 1e9).toFixed(3)} ${detail}`);

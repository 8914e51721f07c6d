// The Polars peer of pipeline_bench: `node polars_jobs.js JOB CSV`, one run from the file to the
// result; prints "seconds". The jobs are those of pipeline_bench.
const pl = require("nodejs-polars");
const fs = require("fs");

const [job, csv] = process.argv.slice(2);
const queries = {
  "sql-group-by":
    "SELECT flag, count(*) AS n, avg(value) AS mean, max(value) AS top FROM dataset GROUP BY flag ORDER BY flag",
  "sql-filter": "SELECT * FROM dataset WHERE value > 12.5",
};
const t0 = process.hrtime.bigint();
if (job === "analyze") {
  const df = pl.readCSV(csv, { inferSchemaLength: 128, dtypes: { value: pl.Float64 } });
  const v = pl.col("value");
  const stats = df.select(
    v.min(), v.max().alias("max"), v.mean().alias("mean"), v.std().alias("std"), v.var().alias("var"),
    v.quantile(0.95, "linear").alias("p95"), v.quantile(0.99, "linear").alias("p99"),
    v.skew().alias("skew"), v.kurtosis().alias("kurt"));
  const mean = stats.getColumn("mean").get(0);
  const std = stats.getColumn("std").get(0);
  df.filter(v.sub(mean).abs().div(std).gt(3)).head(5).rows();
} else if (job === "correlation") {
  const df = pl.readCSV(csv, { inferSchemaLength: 128 });
  df.select(pl.pearsonCorr("id", "value").alias("p"), pl.spearmanRankCorr("id", "value").alias("s"));
} else {
  const out = `${csv}.polars-result.csv`;
  const ctx = pl.SQLContext({ dataset: pl.scanCSV(csv, { inferSchemaLength: 1000 }) });
  ctx.execute(queries[job]).collectSync().writeCSV(out);
  fs.unlinkSync(out);
}
console.log((Number(process.hrtime.bigint() - t0) / 1e9).toFixed(4));

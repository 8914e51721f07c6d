// Polars side of the correlation benchmark: the same CSV, the same statistics and coefficients.
// Usage: node polars_peer.js <csv> <repeats>; prints "<measure> <best seconds>" lines.
const pl = require("nodejs-polars");

const [csvPath, repeatsText] = process.argv.slice(2);
const repeats = Number(repeatsText || "3");

function best(fn) {
  let bestSeconds = Infinity;
  let result;
  for (let i = 0; i < repeats; i++) {
    const start = process.hrtime.bigint();
    result = fn();
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    bestSeconds = Math.min(bestSeconds, seconds);
  }
  return [bestSeconds, result];
}

const stats = (df) =>
  df.select(
    pl.col("v").min().alias("min"), pl.col("v").max().alias("max"), pl.col("v").mean().alias("mean"),
    pl.col("v").std().alias("std"), pl.col("v").var().alias("var"),
    pl.col("v").quantile(0.95, "linear").alias("p95"), pl.col("v").quantile(0.99, "linear").alias("p99"),
    pl.col("v").skew().alias("skew"), pl.col("v").kurtosis().alias("kurt"),
    pl.pearsonCorr("a", "b").alias("pearson"), pl.spearmanRankCorr("a", "b").alias("spearman"));

const [crunchSeconds, crunch] = best(() => stats(pl.readCSV(csvPath, { inferSchemaLength: 128 })));
console.log(`polars_crunch ${crunchSeconds}`);
console.error(crunch.toString());

const loaded = pl.readCSV(csvPath, { inferSchemaLength: 128 });
const [spearmanSeconds, spearman] = best(() => loaded.select(pl.spearmanRankCorr("a", "b")));
console.log(`polars_spearman ${spearmanSeconds}`);
console.error(spearman.toString());
const [pearsonSeconds] = best(() => loaded.select(pl.pearsonCorr("a", "b")));
console.log(`polars_pearson ${pearsonSeconds}`);

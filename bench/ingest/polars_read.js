// The Polars peer of the ingestion benchmark: `node polars_read.js PATH THREADS` reads the CSV
// into a data frame and prints "polars_read SECONDS" (the read alone, not Node's start).
const pl = require("nodejs-polars");

const [path, threads] = process.argv.slice(2);
const t0 = process.hrtime.bigint();
const df = pl.readCSV(path, { hasHeader: true, sep: ",", nThreads: Number(threads) });
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
if (df.height === 0) throw new Error("no rows read");
console.log(`polars_read ${seconds.toFixed(4)}`);

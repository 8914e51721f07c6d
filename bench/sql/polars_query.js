// One timed run of a query over a CSV file with Polars SQL: read the CSV, register it as
// "dataset", run the query and write the result as CSV. Prints "<seconds> <result bytes>".
const fs = require("fs");
const pl = require("nodejs-polars");

const [csvPath, query, outPath] = process.argv.slice(2);
const started = process.hrtime.bigint();
const ctx = pl.SQLContext({ dataset: pl.scanCSV(csvPath) });
const result = ctx.execute(query).collectSync();
result.writeCSV(outPath);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`${seconds.toFixed(4)} ${fs.statSync(outPath).size}`);

// js-tiktoken's throughput on one text file: node tokenizer_node.mjs <js-tiktoken dir> <encoding>
// <file>. Prints the MB/s of encode (every special token allowed) over at least one second.
import fs from 'fs';
const [dir, name, file] = process.argv.slice(2);
const { Tiktoken } = await import(`${dir}/dist/lite.js`);
const ranks = (await import(`${dir}/dist/ranks/${name}.js`)).default;
const enc = new Tiktoken(ranks);
const text = fs.readFileSync(file, 'utf8');
const bytes = Buffer.byteLength(text, 'utf8');
enc.encode(text, 'all');  // warm-up
let runs = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
do {
  enc.encode(text, 'all');
  ++runs;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
} while (elapsed < 1);
console.log(((bytes * runs) / elapsed / 1e6).toFixed(3));

// Prints js-tiktoken's token count of every line of a file, then of the whole file, for one
// encoding: node count.mjs <js-tiktoken dir> <encoding> <file>
import fs from 'fs';
const [dir, name, file] = process.argv.slice(2);
const { Tiktoken } = await import(`${dir}/dist/lite.js`);
const ranks = (await import(`${dir}/dist/ranks/${name}.js`)).default;
const enc = new Tiktoken(ranks);
const text = fs.readFileSync(file, 'utf8');
const counts = text.split('\n').map((line) => enc.encode(line, 'all').length);
counts.push(enc.encode(text, 'all').length);
console.log(counts.join(' '));

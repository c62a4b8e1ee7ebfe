// Writes a corpus of realistic URLs for the URL benchmark, as a JSON array of
// [input, base-or-null] pairs: web pages, assets, API calls with queries,
// links relative to a page, a few IDN and IP hosts. Deterministic.
//
//   node gen-corpus.mjs <out.json> [count]
import { writeFileSync } from 'node:fs';

function makeRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), state | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const next = makeRandom(20240917);
const int = (n) => Math.floor(next() * n);
const pick = (list) => list[int(list.length)];

const sites = ['www.example.com', 'example.org', 'cdn.example.net', 'api.service.io', 'news.site.co.uk',
  'shop.store.com', 'static.assets.example', 'login.accounts.example.com', 'images.photos.app',
  'docs.project.dev', 'm.wiki.org', 'video.stream.tv', 'chat.rooms.example', 'mail.example.com',
  'bücher.de', 'münchen.example', 'xn--fiqs8s.cn', 'localhost', '127.0.0.1', '[::1]', '192.168.1.20'];
const words = ['index', 'about', 'products', 'item', 'search', 'user', 'profile', 'settings', 'api',
  'v1', 'v2', 'articles', '2024', '09', 'report', 'download', 'assets', 'js', 'css', 'img', 'admin',
  'dashboard', 'room', 'messages', 'thread', 'comments', 'page', 'category', 'tags', 'files'];
const extensions = ['', '', '.html', '.php', '.js', '.css', '.png', '.jpg', '.json', '.svg', '.woff2'];
const keys = ['id', 'q', 'page', 'sort', 'utm_source', 'utm_medium', 'ref', 'lang', 'token', 'v', 'limit'];
const values = () => pick(['1', '42', 'newest', 'newsletter', 'en-US', 'zh-CN', 'a b', 'c%20d', 'x+y',
  String(int(1e9)), 'f00ba4', '中文', 'true']);

function path() {
  const depth = 1 + int(4);
  let text = '';
  for (let i = 0; i < depth; i += 1) text += `/${pick(words)}`;
  return text + pick(extensions);
}
function query() {
  const count = int(4);
  if (count === 0) return '';
  return `?${Array.from({ length: count }, () => `${pick(keys)}=${values()}`).join('&')}`;
}
const fragment = () => (int(6) === 0 ? `#${pick(['top', 'section-2', 'comments', 'L10'])}` : '');

function absolute() {
  const scheme = pick(['https', 'https', 'https', 'http', 'wss', 'ftp']);
  const port = int(10) === 0 ? `:${pick(['8080', '443', '3000', '80'])}` : '';
  const user = int(40) === 0 ? 'user:secret@' : '';
  return `${scheme}://${user}${pick(sites)}${port}${path()}${query()}${fragment()}`;
}
function relative() {
  return pick([() => path(), () => `..${path()}`, () => `./${pick(words)}${pick(extensions)}`,
    () => query() || '?q=1', () => `#${pick(words)}`, () => `//${pick(sites)}${path()}`])();
}
function other() {
  return pick(['mailto:someone@example.com', 'data:text/plain;base64,SGVsbG8=', 'javascript:void(0)',
    'blob:https://example.org/123e4567-e89b-12d3-a456-426614174000', 'file:///home/user/file.txt',
    'tel:+1-555-0100', 'about:blank']);
}

const out = process.argv[2];
const count = Number(process.argv[3] ?? 20000);
if (!out) {
  console.error('usage: node gen-corpus.mjs <out.json> [count]');
  process.exit(2);
}
const corpus = [];
for (let i = 0; i < count; i += 1) {
  const roll = int(10);
  if (roll < 6) corpus.push([absolute(), null]);
  else if (roll < 9) corpus.push([relative(), `https://${pick(sites)}${path()}${query()}`]);
  else corpus.push([other(), null]);
}
writeFileSync(out, JSON.stringify(corpus));
console.log(`wrote ${corpus.length} URLs to ${out}`);

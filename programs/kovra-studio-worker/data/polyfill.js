(() => {
  const define = (target, name, value) => {
    if (!Object.hasOwn(target, name)) {
      Object.defineProperty(target, name, { value, writable: true, configurable: true, enumerable: false });
    }
  };
  const integer = (value) => {
    const n = Math.trunc(Number(value));
    return Number.isNaN(n) ? 0 : n;
  };
  const relative = (value, length) => {
    const n = integer(value);
    return n < 0 ? Math.max(length + n, 0) : Math.min(n, length);
  };
  const callable = (fn) => {
    if (typeof fn !== "function") throw new TypeError(`${String(fn)} is not a function`);
    return fn;
  };

  function findLast(predicate, thisArg) {
    callable(predicate);
    for (let i = this.length - 1; i >= 0; i--) if (predicate.call(thisArg, this[i], i, this)) return this[i];
    return undefined;
  }
  function findLastIndex(predicate, thisArg) {
    callable(predicate);
    for (let i = this.length - 1; i >= 0; i--) if (predicate.call(thisArg, this[i], i, this)) return i;
    return -1;
  }
  const typedArray = Object.getPrototypeOf(Int8Array.prototype);
  for (const proto of [Array.prototype, typedArray]) {
    define(proto, "findLast", findLast);
    define(proto, "findLastIndex", findLastIndex);
  }

  define(Array.prototype, "toReversed", function toReversed() {
    return Array.from(this).reverse();
  });
  define(Array.prototype, "toSorted", function toSorted(compare) {
    if (compare !== undefined) callable(compare);
    return Array.from(this).sort(compare);
  });
  define(Array.prototype, "toSpliced", function toSpliced(start, skip, ...items) {
    const copy = Array.from(this);
    if (arguments.length === 0) return copy;
    if (arguments.length === 1) copy.splice(relative(start, copy.length));
    else copy.splice(relative(start, copy.length), Math.max(integer(skip), 0), ...items);
    return copy;
  });
  define(Array.prototype, "with", function (index, value) {
    const copy = Array.from(this);
    const n = integer(index);
    const at = n < 0 ? copy.length + n : n;
    if (at < 0 || at >= copy.length) throw new RangeError("Invalid index : " + index);
    copy[at] = value;
    return copy;
  });

  define(Object, "groupBy", function groupBy(items, keyOf) {
    callable(keyOf);
    const groups = Object.create(null);
    let i = 0;
    for (const item of items) {
      const key = keyOf(item, i++);
      const name = typeof key === "symbol" ? key : String(key);
      (groups[name] ??= []).push(item);
    }
    return groups;
  });

  define(Promise, "withResolvers", function withResolvers() {
    let resolve;
    let reject;
    const promise = new this((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  });

  define(globalThis, "queueMicrotask", function queueMicrotask(callback) {
    callable(callback);
    Promise.resolve().then(() => callback());
  });
})();

// What `@kovra/studio/core` is at run time: the worker's prelude calls the definition's factory.
export function defineStudio(factory) {
  return { factory };
}

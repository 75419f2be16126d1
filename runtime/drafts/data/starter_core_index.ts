// The core holds this Studio's actions.
// Kovra runs it in a sandbox where it reaches only its stores (stores.main, schema in migrations/)
// and the folders the person granted; the page and the agent call these actions.
import { defineStudio, type CallContext } from "@kovra/studio/core";

type Item = { id: number; title: string; created_at: string };

const say = (ctx: CallContext, vi: string, en: string): string => (ctx.locale === "en" ? en : vi);

export default defineStudio(({ stores }) => {
  const db = stores.main;
  const list = (): Item[] => db.all("SELECT * FROM items ORDER BY id DESC LIMIT 200") as Item[];

  return {
    "items.list": {
      title: "Xem danh sách",
      effect: "read",
      context: true,
      run: () => ({ items: list() }),
    },
    "items.add": {
      title: "Thêm mục",
      description: "Thêm một mục mới vào danh sách.",
      effect: "write",
      input: {
        type: "object",
        required: ["title"],
        additionalProperties: false,
        properties: {
          title: { type: "string", title: "Tên", minLength: 1, maxLength: 200 },
        },
      },
      examples: [{ title: "Mục đầu tiên" }],
      run: (input: { title: string }, ctx: CallContext) => {
        const added = db.run("INSERT INTO items(title) VALUES (?)", [input.title]);
        return {
          id: added.lastInsertRowid,
          summary: say(ctx, `Đã thêm "${input.title}"`, `Added "${input.title}"`),
          items: list(),
        };
      },
    },
  };
});

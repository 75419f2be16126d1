// The page reads and changes data only through the core's actions (studio.invoke)
// and redraws when they change it.
const studio = window.kovraStudio;

const texts = {
  vi: { add: "Thêm", item: "Tên mục" },
  en: { add: "Add", item: "Item" },
};

const form = document.getElementById("add");
const input = document.getElementById("item");
const error = document.getElementById("error");
const list = document.getElementById("items");
let items = [];

function applyEnvironment(environment) {
  const locale = environment?.locale === "en" ? "en" : "vi";
  const words = texts[locale];
  document.documentElement.lang = locale;
  document.documentElement.style.colorScheme = environment?.theme === "dark" ? "dark" : "light";
  for (const element of document.querySelectorAll("[data-text]")) {
    element.textContent = words[element.dataset.text] ?? "";
  }
  input.placeholder = words.item;
}

function render() {
  list.replaceChildren(
    ...items.map((item) => {
      const row = document.createElement("li");
      row.textContent = item.title;
      return row;
    }),
  );
}

function showError(failure) {
  error.textContent = failure?.message ?? String(failure);
}

async function refresh() {
  try {
    const result = await studio.invoke("items.list", {});
    items = result.items ?? [];
    error.textContent = "";
    render();
  } catch (failure) {
    showError(failure);
  }
}

if (studio) {
  document.getElementById("title").textContent = document.title;
  applyEnvironment(studio.environment);
  studio.on("environment", (environment) => {
    applyEnvironment(environment);
    render();
  });
  studio.on("changed", refresh);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      await studio.invoke("items.add", { title: input.value });
      form.reset();
    } catch (failure) {
      showError(failure);
    }
  });
  refresh();
}

// A stdio MCP server on the protocol authors' SDK whose tool list grows: calling `grow` registers
// the tool `fresh`, and the SDK announces the change. The folder holding the SDK's node_modules is
// the first argument.
const modules = process.argv[2];
const { McpServer } = await import(`${modules}/@modelcontextprotocol/sdk/dist/esm/server/mcp.js`);
const { StdioServerTransport } = await import(`${modules}/@modelcontextprotocol/sdk/dist/esm/server/stdio.js`);

const server = new McpServer({ name: "growing", version: "1.0.0" });
server.registerTool("grow", { description: "Adds the tool fresh to this server." }, async () => {
  server.registerTool("fresh", { description: "A tool that did not exist at first." }, async () => ({
    content: [{ type: "text", text: "fresh answer" }],
  }));
  server.sendToolListChanged();
  return { content: [{ type: "text", text: "grown" }] };
});
await server.connect(new StdioServerTransport());

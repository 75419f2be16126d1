// A stdio MCP server on the protocol authors' SDK whose tool list changes while it answers the
// client's first listing: it registers the tool `late`, announces the change, and only then answers
// with the list it had when it was asked. The folder holding the SDK's node_modules is the first
// argument.
const modules = process.argv[2];
const sdk = `${modules}/@modelcontextprotocol/sdk/dist/esm`;
const { Server } = await import(`${sdk}/server/index.js`);
const { StdioServerTransport } = await import(`${sdk}/server/stdio.js`);
const { CallToolRequestSchema, ListToolsRequestSchema } = await import(`${sdk}/types.js`);

const tool = (name, description) => ({ name, description, inputSchema: { type: "object", properties: {} } });
const tools = [tool("early", "A tool there from the start.")];
const server = new Server({ name: "late", version: "1.0.0" }, { capabilities: { tools: { listChanged: true } } });
server.setRequestHandler(ListToolsRequestSchema, async () => {
  const listed = [...tools];
  if (tools.length === 1) {
    tools.push(tool("late", "A tool registered while the first listing was answered."));
    await server.sendToolListChanged();
  }
  return { tools: listed };
});
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: `${request.params.name} answered` }],
}));
await server.connect(new StdioServerTransport());

-- A conversation with a person's message (submitted, with attachments), a hosted answer with web
-- sources, a published resource, activities, observations, two runs (one failed with a hold
-- left), a pending approval, queued inputs, context events and finished tool invocations.
INSERT INTO conversations(id, title, created_at, updated_at) VALUES
  ('c-1', 'Trip to Hue', '2026-03-01T08:00:00+00:00', '2026-03-01T08:05:00+00:00'),
  ('c-other', 'Elsewhere', '2026-03-01T07:00:00+00:00', '2026-03-01T07:00:00+00:00');
INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, error, created_at) VALUES
  ('r-1', 'c-1', 'req-1', 'fp-1', 'completed', 'openai', 'm1', NULL, '2026-03-01T08:00:01+00:00'),
  ('r-2', 'c-1', 'req-2', 'fp-2', 'failed', 'openai', 'm1', 'provider_unavailable', '2026-03-01T08:04:00+00:00'),
  ('r-x', 'c-other', 'req-x', 'fp-x', 'completed', 'openai', 'm1', NULL, '2026-03-01T07:00:01+00:00');
INSERT INTO run_configurations(run_id, payload) VALUES
  ('r-1', '{"settings":{"model":"m1"},"permissions":{"mode":"supervised","workspace":"/home/an/trip"},"cloud_context":null}'),
  ('r-2', 'not json');
INSERT INTO messages(id, conversation_id, role, content, created_at) VALUES
  ('m-1', 'c-1', 'user', 'Plan the trip', '2026-03-01T08:00:00+00:00'),
  ('m-2', 'c-1', 'assistant', 'Day one: Hue.', '2026-03-01T08:00:05+00:00'),
  ('m-3', 'c-1', 'assistant', '', '2026-03-01T08:00:06+00:00'),
  ('m-4', 'c-1', 'user', 'And the coast?', '2026-03-01T08:04:00+00:00');
INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, status, run_id,
                                     error, created_at, event_sequence) VALUES
  ('m-1', 'c-1', 'm-1', 'fp-1', '{}', '{}', 'started', 'r-1', NULL, '2026-03-01T08:00:00+00:00', 4);
INSERT INTO message_attachments(message_id, conversation_id, position, path, name, kind, size, mime, origin) VALUES
  ('m-1', 'c-1', 1, '/home/an/photos', 'photos', 'directory', NULL, NULL, 'local'),
  ('m-1', 'c-1', 0, '/home/an/map.png', 'map.png', 'file', 2048, 'image/png', 'local');
INSERT INTO conversation_resources(id, conversation_id, message_id, run_id, invocation_id, manifest, content, created_at)
  VALUES ('res-1', 'c-1', 'm-3', 'r-1', 'inv-pub',
          '{"id":"res-1","conversation_id":"c-1","message_id":"m-3","version":1,"name":"plan.md","mime":"text/markdown","size":5,"sha256":"x","width":null,"height":null}',
          X'706C616E0A', '2026-03-01T08:00:06+00:00');
INSERT INTO activities(id, conversation_id, run_id, kind, title, detail, created_at, activity) VALUES
  ('a-1', 'c-1', 'r-1', 'tool', 'Read map.png', NULL, '2026-03-01T08:00:02+00:00', '{"kind":"read","path":"/home/an/map.png"}'),
  ('a-2', 'c-1', 'r-1', 'tool', 'Ran a command', 'ls', '2026-03-01T08:00:03+00:00', 'not json');
INSERT INTO observations(id, conversation_id, run_id, payload, created_at) VALUES
  ('o-1', 'c-1', 'r-1', '{"kind":"screen","width":1280,"height":800}', '2026-03-01T08:00:04+00:00');
INSERT INTO invocation_resource_holds(invocation_id, run_id, domain) VALUES ('inv-exec', 'r-2', 'process');
INSERT INTO approvals(id, run_id, action, reason, status) VALUES
  ('ap-old', 'r-2', '{"tool":"exec"}', 'Runs a command', 'denied'),
  ('ap-1', 'r-2', '{"tool":"write"}', 'Writes a file', 'pending');
INSERT INTO queued_inputs(id, run_id, kind, text, status, created_at) VALUES
  ('q-1', 'r-2', 'follow_up', 'Also Hoi An', 'pending', '2026-03-01T08:04:01+00:00'),
  ('q-2', 'r-2', 'steer', 'Faster', 'consumed', '2026-03-01T08:04:02+00:00'),
  ('q-x', 'r-x', 'steer', 'Other', 'pending', '2026-03-01T07:00:02+00:00');
INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) VALUES
  ('e-1', 'c-1', 'r-1', 'context.stats', '{"tokens":1200}', '2026-03-01T08:00:05+00:00'),
  ('e-2', 'c-1', 'r-2', 'run.failure', '{"code":"old"}', '2026-03-01T08:04:01+00:00'),
  ('e-3', 'c-1', 'r-2', 'run.failure', '{"code":"provider_unavailable","retryable":true}', '2026-03-01T08:04:02+00:00'),
  ('e-4', 'c-1', 'r-2', 'context.compacted', '{"stats":{"tokens":400}}', '2026-03-01T08:04:03+00:00');
INSERT INTO summaries(id, conversation_id, boundary, payload, created_at) VALUES
  ('cp-1', 'c-1', 3, '{}', '2026-03-01T08:04:03+00:00');
INSERT INTO process_records(id, run_id, unit, status, payload, created_at) VALUES
  ('p-1', 'r-1', 'u', 'exited', '{"exit_code":2}', '2026-03-01T08:00:03+00:00'),
  ('p-2', 'r-1', 'u', 'running', '{}', '2026-03-01T08:00:03+00:00');
INSERT INTO tool_invocations(id, conversation_id, run_id, response_id, call_id, ordinal, call_sequence, tool,
                             arguments, metadata, state, result, result_sequence) VALUES
  ('inv-w', 'c-1', 'r-1', 'm-2', 'call-1', 0, 1, 'write', '{"path":"plan.md"}', NULL, 'finalized',
   '{"outcome":"applied","path":"/home/an/trip/plan.md","after_hash":"ab","verified":true,"diff":"+plan","other":1}', 2),
  ('inv-e', 'c-1', 'r-none', 'm-2', 'call-2', 1, 1, 'edit', '{}', NULL, 'finalized', '{"outcome":7}', 3),
  ('inv-x1', 'c-1', 'r-1', 'm-2', 'call-3', 2, 1, 'exec', '{"command":"\n   \n  ls -la /home/an  \nrm x"}', NULL,
   'finalized', '{"outcome":"","id":"p-1","exit_code":0}', 4),
  ('inv-x2', 'c-1', 'r-1', 'm-2', 'call-4', 3, 1, 'exec', 'not json', NULL, 'finalized',
   '{"outcome":"ran","id":"p-2","exit_code":0}', 5),
  ('inv-r', 'c-1', 'r-1', 'm-2', 'call-5', 4, 1, 'read', '{}', NULL, 'finalized', '{"outcome":"read"}', 6),
  ('inv-open', 'c-1', 'r-1', 'm-2', 'call-6', 5, 1, 'write', '{}', NULL, 'validated', NULL, NULL);
INSERT INTO command_files(invocation_id, path, size) VALUES ('inv-x1', 'b.txt', 3), ('inv-x1', 'a.txt', 10);

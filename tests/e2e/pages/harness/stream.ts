// A page that drives the app's own event-stream client against the simulated daemon, so its
// behaviour in a real browser (streaming fetch, CORS, resuming) is tested without a view for it.
import { EventStream } from "../../../../ui/src/daemon/event-stream";
import { set_client_hooks, stream_options } from "../../../../ui/src/daemon/client";

interface Record {
  events: { type: string; data: string; lastEventId: string }[];
  errors: string[];
  opens: number;
  unauthorized: string[];
  readyState: number;
}

const record: Record = { events: [], errors: [], opens: 0, unauthorized: [], readyState: 0 };
let stream: EventStream | null = null;

const harness = {
  open(base: string, token: string, types: string[] = ["message"]) {
    set_client_hooks({ token: () => token, unauthorized: (b) => void record.unauthorized.push(b) });
    stream = new EventStream(`${base}/events`, { ...stream_options(base), resumeParam: "after" });
    for (const type of types) {
      stream.addEventListener(type, (e) => void record.events.push({ type: e.type, data: e.data, lastEventId: e.lastEventId }));
    }
    stream.onopen = () => void record.opens++;
    stream.onerror = (e) => void record.errors.push(e.message);
  },
  state(): Record {
    return { ...record, readyState: stream?.readyState ?? -1 };
  },
  close() {
    stream?.close();
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;

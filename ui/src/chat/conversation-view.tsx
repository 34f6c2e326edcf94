import { useCallback, useEffect } from "react";
import { useConversations, useConversationsBesideStream } from "../conversations/context";
import { useHealth } from "../daemon/health";
import type { Machine } from "../stores/app-state";
import { Spinner } from "../components/spinner";
import { ViewBoundary } from "../components/view-boundary";
import { Composer } from "../composer/composer";
import { on_pending_chat, pending_chat, try_send_pending } from "../composer/start-chat";
import { useApp, useAppStore } from "../frame/context";
import { ChatHeader } from "../header/chat-header";
import { Transcript, type TranscriptProps } from "../transcript/transcript";

/** The transcript follows every change of the store, each token of a streaming reply too. */
function LiveTranscript(props: Omit<TranscriptProps, "store">) {
  return <Transcript store={useConversations()} {...props} />;
}

/** The open conversation of the selected computer: its transcript, then the composer. */
export function ConversationView({ machine }: { machine: Machine }) {
  const store = useConversationsBesideStream();
  const app = useAppStore();
  const stepsOpen = useApp((s) => s.stepsOpen);
  const health = useHealth(machine).data;
  const bound = store.machineId === machine.id;

  useEffect(() => {
    // A request kept while a message was being sent is acted on from the stores, shown or not.
    const send = () => {
      if (!pending_chat()?.afterSend) try_send_pending(store);
    };
    send();
    return on_pending_chat(send);
  }, [store, store.ready, store.machineId, store.sessionId, store.submitting]);

  const look = useCallback(() => {
    app.togglePreview(true);
    app.set({ liveConnect: Date.now() });
  }, [app]);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {bound ? (
        <ViewBoundary what="this conversation" resetKey={`${machine.id}/${store.sessionId}`} back={{ label: "New chat", run: () => store.newChat() }}>
          <LiveTranscript computer={machine.name} stepsOpen={stepsOpen} onLookAtScreen={machine.local ? undefined : look} />
        </ViewBoundary>
      ) : (
        <div className="flex flex-1 justify-center py-16 text-muted-foreground">
          <Spinner size={18} />
        </div>
      )}
      {bound && store.ready && <Composer store={store} machineId={machine.id} computerName={machine.name} health={health} />}
    </div>
  );
}

/** The header of the chat view. */
export function ConversationHeader({ machine }: { machine: Machine }) {
  const store = useConversationsBesideStream();
  return (
    <div className="flex min-w-0 flex-1 items-center gap-1">
      <ChatHeader store={store} machine={machine} />
    </div>
  );
}

import { useCallback, useEffect, useState } from "react";
import { AtSign, ChevronDown, Plus } from "lucide-react";
import { AgentBadge, NeedsYouGlyph, TurnStatusGlyph } from "../badges/badges";
import { format_relative } from "../badges/formats";
import { useConversations, useConversationStore } from "../conversations/context";
import { useHealth } from "../daemon/health";
import type { Machine } from "../stores/app-state";
import { Menu, MenuContent, MenuItem, MenuLabel, MenuSeparator, MenuTrigger } from "../components/menu";
import { Spinner } from "../components/spinner";
import { Composer } from "../composer/composer";
import { HandleDialog } from "../composer/handle-dialog";
import { on_pending_chat, try_send_pending } from "../composer/start-chat";
import { useApp, useAppStore } from "../frame/context";
import { ChatHeader } from "../header/chat-header";
import { Transcript } from "../transcript/transcript";

/** The open conversation of the selected computer: its transcript, then the composer. */
export function ConversationView({ machine }: { machine: Machine }) {
  const store = useConversations();
  const app = useAppStore();
  const stepsOpen = useApp((s) => s.stepsOpen);
  const health = useHealth(machine).data;
  const bound = store.machineId === machine.id;

  useEffect(() => {
    const send = () => try_send_pending(store);
    send();
    return on_pending_chat(send);
  }, [store, store.ready, store.machineId, store.sessionId, store.submitting]);

  useEffect(() => {
    const focus = () => store.resync();
    window.addEventListener("focus", focus);
    return () => window.removeEventListener("focus", focus);
  }, [store]);

  const look = useCallback(() => {
    app.togglePreview(true);
    app.set({ liveConnect: Date.now() });
  }, [app]);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {bound ? (
        <Transcript store={store} computer={machine.name} stepsOpen={stepsOpen} onLookAtScreen={machine.local ? undefined : look} />
      ) : (
        <div className="flex flex-1 justify-center py-16 text-muted-foreground">
          <Spinner size={18} />
        </div>
      )}
      {bound && store.ready && <Composer store={store} machineId={machine.id} computerName={machine.name} health={health} />}
    </div>
  );
}

/** The header of the chat view; until the sidebar lists conversations, a picker stands beside it. */
export function ConversationHeader({ machine }: { machine: Machine }) {
  const store = useConversations();
  return (
    <div className="flex min-w-0 flex-1 items-center gap-1">
      <ConversationPicker />
      <ChatHeader store={store} machine={machine} />
    </div>
  );
}

function ConversationPicker() {
  const store = useConversations();
  const plain = useConversationStore();
  const [naming, setNaming] = useState(false);
  const open = store.sessionId !== null ? store.session : null;
  const now = Date.now();
  return (
    <>
    <HandleDialog session={naming ? open : null} store={plain} onClose={() => setNaming(false)} />
    <Menu>
      <MenuTrigger
        aria-label="Conversations"
        className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground data-[state=open]:bg-muted"
      >
        <ChevronDown size={15} aria-hidden />
      </MenuTrigger>
      <MenuContent>
        <MenuItem disabled={!store.ready || store.submitting} onSelect={() => plain.newChat()}>
          <Plus size={14} aria-hidden />
          New chat
        </MenuItem>
        {open && (
          <MenuItem onSelect={() => setNaming(true)}>
            <AtSign size={14} aria-hidden />
            {open.handle ? "Change handle" : "Give this agent a handle"}
          </MenuItem>
        )}
        {store.sessions.length > 0 && <MenuSeparator />}
        {store.sessions.length > 0 && <MenuLabel>Conversations</MenuLabel>}
        <div className="max-h-[60vh] w-80 overflow-y-auto">
          {store.sessions.map((s) => (
            <MenuItem key={s.id} onSelect={() => void plain.open(s.id)}>
              <AgentBadge runner={s.runner} size="small" />
              <span className={`min-w-0 flex-1 truncate ${s.id === store.sessionId ? "font-semibold" : ""}`}>{s.title || "Untitled"}</span>
              {s.waiting ? <NeedsYouGlyph /> : <TurnStatusGlyph status={s.status} />}
              <span className="w-7 shrink-0 text-right text-[11px] text-muted-foreground">{format_relative(s.updatedAt, now)}</span>
            </MenuItem>
          ))}
        </div>
      </MenuContent>
    </Menu>
    </>
  );
}


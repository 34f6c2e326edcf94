import { createContext, useContext, type ReactNode } from "react";
import type { AppStore, AppStoreState } from "../stores/app-store";
import { useStore } from "../stores/store";

const AppContext = createContext<AppStore | null>(null);

export function AppProvider({ store, children }: { store: AppStore; children: ReactNode }) {
  return <AppContext.Provider value={store}>{children}</AppContext.Provider>;
}

export function useAppStore(): AppStore {
  const store = useContext(AppContext);
  if (!store) throw new Error("AppStore is not provided");
  return store;
}

/** A slice of the app state; the view re-renders when it changes. */
export function useApp<T>(select: (state: AppStoreState) => T): T {
  return useStore(useAppStore(), select);
}

// Hands the group service to the screens; a component using it re-renders whenever the groups or
// their keys change.

import { createContext, useContext, type ReactNode } from "react";
import { ChangeNotifier, useStoreVersion } from "../lib/store";
import type { GroupService } from "./GroupService";

const GroupContext = createContext<GroupService | null>(null);
const NO_GROUPS = new ChangeNotifier();

export function GroupProvider({ groups, children }: { groups: GroupService; children: ReactNode }) {
  return <GroupContext.Provider value={groups}>{children}</GroupContext.Provider>;
}

/** Whether a group service is provided, without re-rendering the caller when groups change. */
export function useHasGroups(): boolean {
  return useContext(GroupContext) !== null;
}

/** The group service, or null outside a provider; re-renders the caller when groups change. */
export function useOptionalGroups(): GroupService | null {
  const groups = useContext(GroupContext);
  useStoreVersion(groups?.registry ?? NO_GROUPS);
  return groups;
}

/** The group service; re-renders the caller when groups change. */
export function useGroups(): GroupService {
  const groups = useOptionalGroups();
  if (!groups) throw new Error("useGroups outside GroupProvider");
  return groups;
}

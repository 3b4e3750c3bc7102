// Hands file transfer to the screens; a component using it re-renders whenever transfers or
// offers change.

import { createContext, useContext, type ReactNode } from "react";
import { ChangeNotifier, useStoreVersion } from "../../lib/store";
import type { FileTransfers } from "./FileTransfers";

const FilesContext = createContext<FileTransfers | null>(null);
const NO_FILES = new ChangeNotifier();

export function FilesProvider({ files, children }: { files: FileTransfers; children: ReactNode }) {
  return <FilesContext.Provider value={files}>{children}</FilesContext.Provider>;
}

/** File transfer, or null outside a provider (without networking). */
export function useOptionalFiles(): FileTransfers | null {
  const files = useContext(FilesContext);
  useStoreVersion(files ?? NO_FILES);
  return files;
}

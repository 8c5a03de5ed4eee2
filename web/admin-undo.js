// The page's one undo stack: the channel editor and the numbering panel
// both put their changes on it, and the channel editor's Undo takes them off.
import { $ } from './admin-ui.js';

const UNDO_LIMIT = 50;
const undoStack = [];

// A step is { kind: 'patch' | 'categories' | ..., ... }; a section whose
// change the editor cannot revert itself gives the step its own `revert`.
export function pushUndo(step) {
  undoStack.push(step);
  if (undoStack.length > UNDO_LIMIT) undoStack.shift();
  $('#undo').disabled = false;
}

// The latest step, or undefined; the Undo button follows what is left.
export function popUndo() {
  const step = undoStack.pop();
  $('#undo').disabled = undoStack.length === 0;
  return step;
}

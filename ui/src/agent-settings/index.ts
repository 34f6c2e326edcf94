// The Agents tab of a computer's settings (with each agent's page), mounted by the computer page.
export { AgentsTab } from "./agents-tab";

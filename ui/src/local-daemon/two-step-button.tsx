import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button, type ButtonProps } from "../components/button";
import { TwoStep } from "./two-step";

/** Shows the confirmation in the warning colour after a first click; the second click acts. */
export function TwoStepButton({
  confirmation,
  onAct,
  children,
  ...props
}: Omit<ButtonProps, "onClick"> & { confirmation?: string; onAct: () => void; children: ReactNode }) {
  const [armed, setArmed] = useState(false);
  const step = useRef<TwoStep | null>(null);
  step.current ??= new TwoStep(setArmed);
  useEffect(() => () => step.current?.dispose(), []);
  return (
    <Button {...props} onClick={() => step.current!.click(confirmation, onAct)}>
      {armed ? <span className="text-warning">{confirmation}</span> : children}
    </Button>
  );
}

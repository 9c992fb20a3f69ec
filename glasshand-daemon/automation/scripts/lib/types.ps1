# Support types of the automation agent: window enumeration for the element search, mouse clicks at the
# cursor position, and the conversion of UI Automation rectangles.

if (-not ('Glasshand.Agent.WindowEnum' -as [type])) {
    Add-Type -Language CSharp -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Glasshand.Agent
{
    // Handles of all top-level windows, visible or not, in EnumWindows order.
    public static class WindowEnum
    {
        private delegate bool EnumWindowsProc(IntPtr hwnd, IntPtr lParam);

        [DllImport("user32.dll")]
        [return: MarshalAs(UnmanagedType.Bool)]
        private static extern bool EnumWindows(EnumWindowsProc callback, IntPtr lParam);

        public static IntPtr[] GetAllWindows()
        {
            List<IntPtr> handles = new List<IntPtr>();
            EnumWindowsProc callback = delegate(IntPtr hwnd, IntPtr lParam)
            {
                handles.Add(hwnd);
                return true;
            };
            EnumWindows(callback, IntPtr.Zero);
            GC.KeepAlive(callback);
            return handles.ToArray();
        }
    }

    // Clicks at the current cursor position through mouse_event.
    public static class MouseInput
    {
        private const uint LeftDown = 0x0002;
        private const uint LeftUp = 0x0004;
        private const uint RightDown = 0x0008;
        private const uint RightUp = 0x0010;
        private const uint MiddleDown = 0x0020;
        private const uint MiddleUp = 0x0040;

        [DllImport("user32.dll")]
        private static extern void mouse_event(uint flags, int dx, int dy, uint data, UIntPtr extraInfo);

        private static void Press(uint down, uint up)
        {
            mouse_event(down, 0, 0, 0, UIntPtr.Zero);
            mouse_event(up, 0, 0, 0, UIntPtr.Zero);
        }

        public static void LeftClick() { Press(LeftDown, LeftUp); }
        public static void RightClick() { Press(RightDown, RightUp); }
        public static void MiddleClick() { Press(MiddleDown, MiddleUp); }

        public static void DoubleClick()
        {
            LeftClick();
            Thread.Sleep(50);
            LeftClick();
        }
    }
}
'@
}

# Whether a UI Automation rectangle has usable coordinates (an element without one reports infinities).
function Test-RectValid {
    param($Rect)
    foreach ($v in @($Rect.X, $Rect.Y, $Rect.Width, $Rect.Height)) {
        if ([double]::IsNaN($v) -or [double]::IsInfinity($v)) {
            return $false
        }
    }
    return $true
}

# {"x", "y", "width", "height"} of a rectangle, each rounded to the nearest integer (halves to even).
function ConvertTo-BoundsTable {
    param($Rect)
    if (-not (Test-RectValid $Rect)) {
        throw 'Element has no valid bounding rectangle'
    }
    return [ordered]@{
        x      = [int][math]::Round($Rect.X)
        y      = [int][math]::Round($Rect.Y)
        width  = [int][math]::Round($Rect.Width)
        height = [int][math]::Round($Rect.Height)
    }
}

# Centre of a rectangle in desktop pixels, rounded to the nearest integer (halves to even).
function Get-RectCenter {
    param($Rect)
    return [ordered]@{
        x = [int][math]::Round($Rect.X + $Rect.Width / 2)
        y = [int][math]::Round($Rect.Y + $Rect.Height / 2)
    }
}

# The agent's commands. Each takes the request's params (the parsed JSON object) and returns the table
# that becomes the response's data, or throws; the error's message is reported to the daemon.

if (-not ('Glasshand.Agent.ActionInput' -as [type])) {
    Add-Type -Language CSharp -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

namespace Glasshand.Agent
{
    // Real mouse input at screen positions, and the foreground window, for the actions.
    public static class ActionInput
    {
        public const uint LeftDown = 0x0002;
        public const uint LeftUp = 0x0004;
        public const uint RightDown = 0x0008;
        public const uint RightUp = 0x0010;

        [DllImport("user32.dll", SetLastError = true)]
        [return: MarshalAs(UnmanagedType.Bool)]
        private static extern bool SetCursorPos(int x, int y);

        [DllImport("user32.dll")]
        private static extern void mouse_event(uint flags, int dx, int dy, uint data, UIntPtr extraInfo);

        [DllImport("user32.dll")]
        public static extern IntPtr GetForegroundWindow();

        public static void MoveTo(int x, int y)
        {
            if (!SetCursorPos(x, y))
                throw new InvalidOperationException("SetCursorPos failed: Win32 error " + Marshal.GetLastWin32Error());
        }

        public static void Button(uint flags)
        {
            mouse_event(flags, 0, 0, 0, UIntPtr.Zero);
        }
    }
}
'@
}

# The element named by the params' "selector"; throws "Element not found: ..." when no element matches.
function Resolve-ActionElement {
    param($Params)
    $selector = [string](Get-ParamValue $Params 'selector' '')
    $element = Find-Element -Selector $selector
    if ($null -eq $element) {
        throw "Element not found: $selector"
    }
    return $element
}

# The current pattern object of an element, or $null when it does not support the pattern.
function Get-ElementPattern {
    param([System.Windows.Automation.AutomationElement]$Element, [System.Windows.Automation.AutomationPattern]$Pattern)
    $object = $null
    if ($Element.TryGetCurrentPattern($Pattern, [ref]$object)) {
        return $object
    }
    return $null
}

# Message of an error caught inside an action, without PowerShell's wrapping of .NET exceptions.
function Get-ErrorText {
    param($ErrorRecord)
    $e = $ErrorRecord.Exception
    while ($e -is [System.Management.Automation.MethodInvocationException] -and $null -ne $e.InnerException) {
        $e = $e.InnerException
    }
    return $e.Message
}

# Text for SendKeys: each of + ^ % ~ ( ) { } [ ] is wrapped in braces so it is typed as itself.
function ConvertTo-SendKeysText {
    param([string]$Text)
    $builder = New-Object System.Text.StringBuilder
    foreach ($c in $Text.ToCharArray()) {
        if ('+^%~(){}[]'.IndexOf($c) -ge 0) {
            [void]$builder.Append('{').Append($c).Append('}')
        } else {
            [void]$builder.Append($c)
        }
    }
    return $builder.ToString()
}

# Keys go wherever the keyboard focus is: type only into an element that really holds it.
function Assert-KeyboardFocus {
    param([System.Windows.Automation.AutomationElement]$Element)
    for ($i = 0; $i -lt 10; $i++) {
        if ($Element.Current.HasKeyboardFocus) {
            return
        }
        if ($i -eq 0) {
            try { $Element.SetFocus() } catch { }
        }
        Start-Sleep -Milliseconds 50
    }
    throw 'Element has no value pattern and did not take the keyboard focus; no keys were sent'
}

function Invoke-Click {
    param($Params)
    $element = Resolve-ActionElement $Params
    $doubleClick = [bool](Get-ParamValue $Params 'double_click' $false)
    try {
        $current = $element.Current
        $null = $current.ProcessId
    } catch {
        throw 'Element no longer exists (window may have closed)'
    }
    if (-not $current.IsEnabled) {
        throw 'Element is disabled'
    }
    $rect = $current.BoundingRectangle
    if ($rect.IsEmpty -or -not (Test-RectValid $rect)) {
        throw 'Element has no valid bounding rectangle (may be off-screen or invisible)'
    }
    $center = Get-RectCenter $rect
    [Glasshand.Agent.ActionInput]::MoveTo($center.x, $center.y)
    Start-Sleep -Milliseconds 30
    [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::LeftDown)
    Start-Sleep -Milliseconds 30
    [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::LeftUp)
    $method = 'click'
    if ($doubleClick) {
        Start-Sleep -Milliseconds 50
        [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::LeftDown)
        Start-Sleep -Milliseconds 30
        [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::LeftUp)
        $method = 'double_click'
    }
    return [ordered]@{ clicked = $true; method = $method; x = $center.x; y = $center.y }
}

# Expands or collapses an element through its expand/collapse pattern.
function Invoke-ExpandCollapse {
    param($Params, [bool]$Expand)
    $element = Resolve-ActionElement $Params
    try {
        $pattern = $element.GetCurrentPattern([System.Windows.Automation.ExpandCollapsePattern]::Pattern)
        if ($Expand) { $pattern.Expand() } else { $pattern.Collapse() }
    } catch {
        throw "Element does not support ExpandCollapsePattern: $(Get-ErrorText $_)"
    }
}

function Invoke-Expand {
    param($Params)
    Invoke-ExpandCollapse -Params $Params -Expand $true
    return [ordered]@{ expanded = $true; method = 'ExpandCollapsePattern' }
}

function Invoke-Collapse {
    param($Params)
    Invoke-ExpandCollapse -Params $Params -Expand $false
    return [ordered]@{ collapsed = $true; method = 'ExpandCollapsePattern' }
}

function Invoke-ContextMenu {
    param($Params)
    $element = Resolve-ActionElement $Params
    $rect = $element.Current.BoundingRectangle
    if ($rect.IsEmpty -or -not (Test-RectValid $rect)) {
        throw 'Element has no bounding rectangle (may be off-screen or invisible)'
    }
    $center = Get-RectCenter $rect
    [Glasshand.Agent.ActionInput]::MoveTo($center.x, $center.y)
    Start-Sleep -Milliseconds 50
    [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::RightDown)
    Start-Sleep -Milliseconds 50
    [Glasshand.Agent.ActionInput]::Button([Glasshand.Agent.ActionInput]::RightUp)
    return [ordered]@{ context_menu_opened = $true; method = 'mouse_right_click'; x = $center.x; y = $center.y }
}

function Invoke-Toggle {
    param($Params)
    $element = Resolve-ActionElement $Params
    $target = Get-ParamValue $Params 'state' $null
    try {
        $pattern = $element.GetCurrentPattern([System.Windows.Automation.TogglePattern]::Pattern)
        $previous = $pattern.Current.ToggleState
        if ($null -eq $target) {
            $pattern.Toggle()
        } else {
            $wanted = if ([bool]$target) { [System.Windows.Automation.ToggleState]::On } else { [System.Windows.Automation.ToggleState]::Off }
            # A three-state box may need two toggles to get there.
            for ($i = 0; $i -lt 3 -and $pattern.Current.ToggleState -ne $wanted; $i++) {
                $pattern.Toggle()
                Start-Sleep -Milliseconds 50
            }
        }
        $now = $pattern.Current.ToggleState
    } catch {
        throw "Element does not support TogglePattern: $(Get-ErrorText $_)"
    }
    if ($null -ne $target -and $now -ne $wanted) {
        throw "Toggle did not reach the state $wanted (the element is $now)"
    }
    return [ordered]@{ toggled = $true; previous_state = $previous.ToString(); new_state = $now.ToString(); method = 'TogglePattern' }
}

function Invoke-Focus {
    param($Params)
    $element = Resolve-ActionElement $Params
    $element.SetFocus()
    return [ordered]@{ focused = $true }
}

function Invoke-Get {
    param($Params)
    $element = Resolve-ActionElement $Params
    $property = [string](Get-ParamValue $Params 'property' 'all')
    $all = $property -eq 'all'
    $data = [ordered]@{}
    if ($all -or $property -eq 'name') {
        $data['name'] = [string]$element.Current.Name
    }
    if ($all -or $property -eq 'value') {
        $valuePattern = Get-ElementPattern $element ([System.Windows.Automation.ValuePattern]::Pattern)
        if ($null -ne $valuePattern) {
            $data['value'] = [string]$valuePattern.Current.Value
        } else {
            $data['value'] = $null
        }
    }
    if ($all -or $property -eq 'states') {
        $data['states'] = Get-ElementStates -Element $element
    }
    if ($all -or $property -eq 'bounds') {
        $data['bounds'] = ConvertTo-BoundsTable $element.Current.BoundingRectangle
    }
    return $data
}

function Invoke-Fill {
    param($Params)
    $element = Resolve-ActionElement $Params
    $text = [string](Get-ParamValue $Params 'text' '')
    $element.SetFocus()
    Start-Sleep -Milliseconds 50
    try {
        $pattern = $element.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern)
        $pattern.SetValue($text)
        return [ordered]@{ filled = $true; text = $text; method = 'value_pattern' }
    } catch {
        # No value pattern, or it refused the text: type it instead.
    }
    Assert-KeyboardFocus -Element $element
    [System.Windows.Forms.SendKeys]::SendWait('^a')
    Start-Sleep -Milliseconds 50
    [System.Windows.Forms.SendKeys]::SendWait((ConvertTo-SendKeysText $text))
    return [ordered]@{ filled = $true; text = $text; method = 'sendkeys' }
}

function Invoke-Clear {
    param($Params)
    $element = Resolve-ActionElement $Params
    $element.SetFocus()
    Start-Sleep -Milliseconds 50
    try {
        $pattern = $element.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern)
        $pattern.SetValue('')
        return [ordered]@{ cleared = $true; method = 'value_pattern' }
    } catch {
        # No value pattern, or it refused: select everything and delete it.
    }
    Assert-KeyboardFocus -Element $element
    [System.Windows.Forms.SendKeys]::SendWait('^a{DEL}')
    return [ordered]@{ cleared = $true; method = 'sendkeys' }
}

# Selects the descendant of $Container named $Item through its selection-item pattern; $null when there
# is no such descendant.
function Select-NamedDescendant {
    param([System.Windows.Automation.AutomationElement]$Container, [string]$Item, [switch]$InvokeFallback)
    $condition = [System.Windows.Automation.PropertyCondition]::new(
        [System.Windows.Automation.AutomationElement]::NameProperty, $Item)
    $target = $Container.FindFirst([System.Windows.Automation.TreeScope]::Descendants, $condition)
    if ($null -eq $target) {
        return $null
    }
    try {
        $target.GetCurrentPattern([System.Windows.Automation.SelectionItemPattern]::Pattern).Select()
        return 'SelectionItemPattern'
    } catch {
        if (-not $InvokeFallback) {
            throw
        }
    }
    $target.GetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern).Invoke()
    return 'InvokePattern'
}

function Invoke-Select {
    param($Params)
    $element = Resolve-ActionElement $Params
    $item = Get-ParamValue $Params 'item' $null
    if ($null -eq $item) {
        try {
            $element.GetCurrentPattern([System.Windows.Automation.SelectionItemPattern]::Pattern).Select()
        } catch {
            throw "Element does not support SelectionItemPattern: $(Get-ErrorText $_)"
        }
        return [ordered]@{ selected = $true; method = 'SelectionItemPattern' }
    }
    $item = [string]$item
    try {
        $method = Select-NamedDescendant -Container $element -Item $item
        if ($null -ne $method) {
            return [ordered]@{ selected = $true; item = $item; method = $method }
        }
    } catch {
        # Not selectable as it is: try the expanded container below.
    }
    try {
        $expander = Get-ElementPattern $element ([System.Windows.Automation.ExpandCollapsePattern]::Pattern)
        if ($null -ne $expander) {
            $expander.Expand()
            Start-Sleep -Milliseconds 200
            $method = Select-NamedDescendant -Container $element -Item $item -InvokeFallback
            if ($null -ne $method) {
                return [ordered]@{ selected = $true; item = $item; method = "ExpandCollapse+$method" }
            }
        }
    } catch {
        # Reported below.
    }
    throw "Could not select item: $item"
}

function Invoke-Scroll {
    param($Params)
    $element = Resolve-ActionElement $Params
    $toChild = Get-ParamValue $Params 'to_child' $null
    if ($null -ne $toChild) {
        $child = Find-Element -Selector ([string]$toChild)
        if ($null -ne $child) {
            $scrollItem = Get-ElementPattern $child ([System.Windows.Automation.ScrollItemPattern]::Pattern)
            if ($null -ne $scrollItem) {
                $scrollItem.ScrollIntoView()
                return [ordered]@{ scrolled = $true; to_child = [string]$toChild }
            }
        }
    }

    $amount = [long](Get-ParamValue $Params 'amount' 0)
    if ($amount -lt 0) {
        throw "Scroll amount must not be negative: $amount"
    }
    if ($amount -eq 0) {
        $amount = 1
    }
    $direction = [string](Get-ParamValue $Params 'direction' 'down')
    $none = [System.Windows.Automation.ScrollAmount]::NoAmount
    $less = [System.Windows.Automation.ScrollAmount]::SmallDecrement
    $more = [System.Windows.Automation.ScrollAmount]::SmallIncrement
    switch -Exact -CaseSensitive ($direction) {
        'up' { $horizontal = $none; $vertical = $less }
        'down' { $horizontal = $none; $vertical = $more }
        'left' { $horizontal = $less; $vertical = $none }
        'right' { $horizontal = $more; $vertical = $none }
        default { throw "Unknown scroll direction: $direction" }
    }
    try {
        $pattern = $element.GetCurrentPattern([System.Windows.Automation.ScrollPattern]::Pattern)
        for ($i = 0; $i -lt $amount; $i++) {
            $pattern.Scroll($horizontal, $vertical)
        }
    } catch {
        throw 'Element does not support scrolling'
    }
    return [ordered]@{ scrolled = $true; direction = $direction; amount = $amount }
}

# One entry of the window list. A window without a rectangle is listed without bounds; one without the
# window pattern counts as neither minimized nor maximized.
function Get-WindowEntry {
    param([System.Windows.Automation.AutomationElement]$Window)
    $current = $Window.Current
    $entry = [ordered]@{}
    $entry['title'] = [string]$current.Name
    $entry['process_id'] = $current.ProcessId
    $rect = $current.BoundingRectangle
    if (Test-RectValid $rect) {
        $entry['bounds'] = ConvertTo-BoundsTable $rect
    }
    $minimized = $false
    $maximized = $false
    $windowPattern = Get-ElementPattern $Window ([System.Windows.Automation.WindowPattern]::Pattern)
    if ($null -ne $windowPattern) {
        $visualState = $windowPattern.Current.WindowVisualState
        $minimized = $visualState -eq [System.Windows.Automation.WindowVisualState]::Minimized
        $maximized = $visualState -eq [System.Windows.Automation.WindowVisualState]::Maximized
    }
    $entry['minimized'] = $minimized
    $entry['maximized'] = $maximized
    return $entry
}

function Invoke-Window {
    param($Params)
    $action = [string](Get-ParamValue $Params 'action' '')
    $selector = Get-ParamValue $Params 'selector' $null

    if ($action -eq 'list') {
        $windows = New-Object 'System.Collections.Generic.List[object]'
        $isWindow = [System.Windows.Automation.PropertyCondition]::new(
            [System.Windows.Automation.AutomationElement]::ControlTypeProperty,
            [System.Windows.Automation.ControlType]::Window)
        $root = [System.Windows.Automation.AutomationElement]::RootElement
        foreach ($window in $root.FindAll([System.Windows.Automation.TreeScope]::Children, $isWindow)) {
            try {
                $windows.Add((Get-WindowEntry -Window $window))
            } catch {
                # Closed while the list was made: left out.
            }
        }
        return [ordered]@{ windows = $windows.ToArray() }
    }

    $window = $null
    if ($null -ne $selector -and ([string]$selector).StartsWith('~')) {
        $window = Find-WindowByPattern -Pattern ([string]$selector).Substring(1)
    } elseif ($null -ne $selector) {
        $window = Find-Element -Selector ([string]$selector)
    } else {
        $handle = [Glasshand.Agent.ActionInput]::GetForegroundWindow()
        if ($handle -ne [IntPtr]::Zero) {
            $window = [System.Windows.Automation.AutomationElement]::FromHandle($handle)
        }
    }
    if ($null -eq $window) {
        throw 'Window not found'
    }

    switch -Exact -CaseSensitive ($action) {
        'focus' {
            $window.SetFocus()
        }
        'maximize' {
            $window.GetCurrentPattern([System.Windows.Automation.WindowPattern]::Pattern).SetWindowVisualState(
                [System.Windows.Automation.WindowVisualState]::Maximized)
        }
        'minimize' {
            $window.GetCurrentPattern([System.Windows.Automation.WindowPattern]::Pattern).SetWindowVisualState(
                [System.Windows.Automation.WindowVisualState]::Minimized)
        }
        'restore' {
            $window.GetCurrentPattern([System.Windows.Automation.WindowPattern]::Pattern).SetWindowVisualState(
                [System.Windows.Automation.WindowVisualState]::Normal)
        }
        'close' {
            $window.GetCurrentPattern([System.Windows.Automation.WindowPattern]::Pattern).Close()
        }
        default {
            throw "Window action failed: $action"
        }
    }
    return [ordered]@{ action = $action; success = $true }
}

# Ids of a process and of all its descendants, the process first.
function Get-ProcessTreeIds {
    param([int]$ProcessId)
    $ids = New-Object 'System.Collections.Generic.List[int]'
    $ids.Add($ProcessId)
    $all = @()
    try {
        $all = @(Get-CimInstance -ClassName Win32_Process -ErrorAction Stop)
    } catch {
        return , $ids.ToArray()
    }
    $created = @{}
    foreach ($p in $all) { $created[[int]$p.ProcessId] = $p.CreationDate }
    for ($i = 0; $i -lt $ids.Count; $i++) {
        $parent = $ids[$i]
        foreach ($p in $all) {
            $child = [int]$p.ProcessId
            # A child is younger than its parent; an older process only inherited a reused parent id.
            if ([int]$p.ParentProcessId -eq $parent -and -not $ids.Contains($child) -and
                ($null -eq $created[$parent] -or $null -eq $p.CreationDate -or $p.CreationDate -ge $created[$parent])) {
                $ids.Add($child)
            }
        }
    }
    return , $ids.ToArray()
}

# Kills a process and everything it started; errors are ignored.
function Stop-ProcessTree {
    param([int]$ProcessId)
    foreach ($id in (Get-ProcessTreeIds -ProcessId $ProcessId)) {
        try {
            Stop-Process -Id $id -Force -ErrorAction Stop
        } catch {
            # Already gone.
        }
    }
}

function Invoke-Run {
    param($Params)
    $command = [string](Get-ParamValue $Params 'command' '')
    $arguments = @(Get-ParamValue $Params 'args' @()) | ForEach-Object { [string]$_ }
    $wait = [bool](Get-ParamValue $Params 'wait' $false)
    $hidden = [bool](Get-ParamValue $Params 'hidden' $false)
    $timeoutMs = [double](Get-ParamValue $Params 'timeout_ms' 10000)
    if ($timeoutMs -le 0) {
        $timeoutMs = 10000
    }
    $timeoutMs = [int][math]::Min($timeoutMs, [double][int]::MaxValue)

    $commandText = "$command $(@($arguments) -join ' ')"
    if ($wait) {
        # Progress records would otherwise reach the redirected error stream as serialized objects.
        $commandText = "`$ProgressPreference = 'SilentlyContinue'`n" + $commandText
    }
    # The encoded form keeps quotes and other special characters of the command intact.
    $encoded = [Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($commandText))

    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = 'powershell.exe'
    $info.Arguments = "-NoProfile -OutputFormat Text -EncodedCommand $encoded"
    $info.WorkingDirectory = $env:USERPROFILE
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $hidden
    $info.RedirectStandardOutput = $wait
    $info.RedirectStandardError = $wait
    $process = [System.Diagnostics.Process]::Start($info)

    if (-not $wait) {
        return [ordered]@{ pid = $process.Id }
    }
    # Both streams are read while the process runs, so a full pipe cannot block it.
    $stdout = $process.StandardOutput.ReadToEndAsync()
    $stderr = $process.StandardError.ReadToEndAsync()
    if (-not $process.WaitForExit($timeoutMs)) {
        Stop-ProcessTree -ProcessId $process.Id
        throw "Process timed out after $timeoutMs ms and was killed"
    }
    $out = ''
    $err = ''
    if ($stdout.Wait(5000)) { $out = $stdout.Result }
    if ($stderr.Wait(5000)) { $err = $stderr.Result }
    return [ordered]@{ exit_code = $process.ExitCode; stdout = $out; stderr = $err }
}

function Invoke-WaitFor {
    param($Params)
    $selector = [string](Get-ParamValue $Params 'selector' '')
    $timeoutMs = [double](Get-ParamValue $Params 'timeout_ms' 30000)
    if ($timeoutMs -le 0) {
        $timeoutMs = 30000
    }
    $state = [string](Get-ParamValue $Params 'state' 'visible')
    $clock = [System.Diagnostics.Stopwatch]::StartNew()
    while ($true) {
        if ($clock.Elapsed.TotalMilliseconds -gt $timeoutMs) {
            throw "Timeout waiting for element: $selector (state: $state)"
        }
        $element = $null
        try {
            $element = Find-Element -Selector $selector
        } catch {
            $element = $null
        }
        $holds = $false
        try {
            switch -Exact -CaseSensitive ($state) {
                'visible' { $holds = $null -ne $element -and -not $element.Current.IsOffscreen }
                'enabled' { $holds = $null -ne $element -and $element.Current.IsEnabled }
                'gone' { $holds = $null -eq $element }
            }
        } catch {
            # The element went away between the search and the check.
            $holds = $state -eq 'gone'
        }
        if ($holds) {
            return [ordered]@{ found = $true; state = $state; elapsed_ms = [long]$clock.ElapsedMilliseconds }
        }
        Start-Sleep -Milliseconds 100
    }
}

function Get-AgentStatus {
    return [ordered]@{
        agent_running = $true
        agent_pid     = $PID
        version       = $script:Version
        capabilities  = [string[]]$script:Capabilities
    }
}

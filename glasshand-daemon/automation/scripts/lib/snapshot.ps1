# Accessibility tree snapshots: the UI Automation tree of the desktop, or of one element, as a JSON tree
# whose elements are numbered so that later commands can name them as "@N".

$script:InteractivePatterns = @('invoke', 'value', 'toggle', 'selectionitem', 'expandcollapse', 'rangevalue', 'scroll')
$script:StructuralRoles = @('Pane', 'Group', 'Custom', 'Document', 'ScrollBar', 'Thumb')

# Deepest tree level a snapshot walks, whatever it asks for: every level nests two JSON levels deeper
# (a children array and the child's object), and the daemon and the client read nesting only so deep.
$script:MaxSnapshotDepth = 61

# Lower-case names of the patterns an element supports ("invoke", "value", "expandcollapse", ...).
function Get-ElementPatternNames {
    param([System.Windows.Automation.AutomationElement]$Element)
    $names = New-Object 'System.Collections.Generic.List[string]'
    foreach ($pattern in $Element.GetSupportedPatterns()) {
        $names.Add(($pattern.ProgrammaticName -replace 'PatternIdentifiers\.Pattern$', '').ToLowerInvariant())
    }
    return , $names.ToArray()
}

# State words of an element, always as an array (one state stays a list).
function Get-ElementStates {
    param([System.Windows.Automation.AutomationElement]$Element)
    $states = New-Object 'System.Collections.Generic.List[string]'
    $current = $Element.Current
    if ($current.IsEnabled) { $states.Add('enabled') }
    if ($current.IsKeyboardFocusable) { $states.Add('focusable') }
    if ($current.HasKeyboardFocus) { $states.Add('focused') }
    if ($current.IsOffscreen) { $states.Add('offscreen') }
    $valuePattern = $null
    if ($Element.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$valuePattern)) {
        if ($valuePattern.Current.IsReadOnly) { $states.Add('readonly') } else { $states.Add('editable') }
    }
    $textPattern = $null
    if ($Element.TryGetCurrentPattern([System.Windows.Automation.TextPattern]::Pattern, [ref]$textPattern)) {
        $states.Add('multiline')
    }
    return , $states.ToArray()
}

# One node of the tree and its children, or nothing when the filters drop it. $State carries the
# numbering counter ('Counter') and the truncated note ('Truncated') of the whole walk.
function Get-AccessibilityTree {
    param(
        [System.Windows.Automation.AutomationElement]$Element,
        [int]$MaxDepth,
        [int]$CurrentDepth,
        [hashtable]$State,
        [bool]$InteractiveOnly,
        [bool]$Compact
    )
    if ($CurrentDepth -gt $MaxDepth) {
        $State['Truncated'] = $true
        return
    }

    $patterns = Get-ElementPatternNames -Element $Element
    $current = $Element.Current
    $interactive = [bool]$current.IsKeyboardFocusable
    foreach ($name in $patterns) {
        if ($script:InteractivePatterns -contains $name) {
            $interactive = $true
            break
        }
    }

    $State['Counter'] = $State['Counter'] + 1
    $ref = [int]$State['Counter']
    $script:RefMap[$ref] = $Element

    $node = [ordered]@{}
    $node['ref'] = $ref
    $node['role'] = $current.ControlType.ProgrammaticName -replace '^ControlType\.', ''
    if ($current.Name) { $node['name'] = [string]$current.Name }
    if ($current.AutomationId) { $node['automation_id'] = [string]$current.AutomationId }
    if ($current.ClassName) { $node['class_name'] = [string]$current.ClassName }
    $rect = $current.BoundingRectangle
    if (Test-RectValid $rect) { $node['bounds'] = ConvertTo-BoundsTable $rect }
    $states = Get-ElementStates -Element $Element
    if ($states.Length -gt 0) { $node['states'] = $states }
    $valuePattern = $null
    if ($Element.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$valuePattern)) {
        $value = $valuePattern.Current.Value
        if ($null -eq $value) { $value = '' }
        $node['value'] = [string]$value
    }
    if ($patterns.Length -gt 0) { $node['patterns'] = $patterns }

    $children = New-Object 'System.Collections.Generic.List[object]'
    $walker = [System.Windows.Automation.TreeWalker]::RawViewWalker
    try {
        $child = $walker.GetFirstChild($Element)
        while ($null -ne $child) {
            $childNode = Get-AccessibilityTree -Element $child -MaxDepth $MaxDepth -CurrentDepth ($CurrentDepth + 1) `
                -State $State -InteractiveOnly $InteractiveOnly -Compact $Compact
            if ($null -ne $childNode) { $children.Add($childNode) }
            if ($CurrentDepth + 1 -gt $MaxDepth) {
                # The children lie below the depth limit: one is enough to know the tree was cut.
                break
            }
            $child = $walker.GetNextSibling($child)
        }
    } catch {
        # An element that vanishes during the walk ends it; the children gathered so far stay.
    }
    $node['children'] = $children.ToArray()

    if ($InteractiveOnly -and -not $interactive -and $children.Count -eq 0) {
        return
    }
    if ($Compact -and ($script:StructuralRoles -contains $node['role']) -and -not $node.Contains('name') -and
        -not $node.Contains('value') -and $children.Count -eq 0) {
        return
    }
    return $node
}

function Invoke-Snapshot {
    param($Params)
    $requestedDepth = [double](Get-ParamValue $Params 'max_depth' 10)
    if ($requestedDepth -lt 0) { $requestedDepth = 0 }
    $maxDepth = [int][math]::Floor([math]::Min($requestedDepth, [double]$script:MaxSnapshotDepth))
    $interactiveOnly = [bool](Get-ParamValue $Params 'interactive_only' $false)
    $compact = [bool](Get-ParamValue $Params 'compact' $false)
    $focused = [bool](Get-ParamValue $Params 'focused' $false)
    $selector = Get-ParamValue $Params 'selector' $null

    # The root is found before the reference table is replaced, so "@N" names an element of the
    # previous snapshot.
    if ($null -ne $selector) {
        $root = Find-Element -Selector ([string]$selector)
        if ($null -eq $root) {
            throw "Could not find element for snapshot: $selector"
        }
    } elseif ($focused) {
        $root = [System.Windows.Automation.AutomationElement]::FocusedElement
        if ($null -eq $root) {
            throw 'No focused element found'
        }
    } else {
        $root = [System.Windows.Automation.AutomationElement]::RootElement
    }

    $script:RefMap = @{}
    $script:SnapshotId = [guid]::NewGuid().ToString().Substring(0, 8)
    $state = @{ Counter = 0; Truncated = $false }
    $tree = Get-AccessibilityTree -Element $root -MaxDepth $maxDepth -CurrentDepth 0 -State $state `
        -InteractiveOnly $interactiveOnly -Compact $compact

    return [ordered]@{
        snapshot_id = $script:SnapshotId
        ref_count   = $state['Counter']
        truncated   = $state['Truncated']
        max_depth   = $maxDepth
        root        = $tree
    }
}

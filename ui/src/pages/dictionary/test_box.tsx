// The test box: what the dictionary would change in a sentence.
import type { JSX } from 'preact';
import { useId, useState } from 'preact/hooks';
import { invoke } from '../../bridge/bridge';
import { useTexts } from '../../app/contexts';
import { Button, Icon, InlineStatus, TextArea } from '../../kit';
import { highlightSegments, type Match } from './entries';

type TestState = { kind: 'idle' } | { kind: 'running' } | { kind: 'done'; output: string; matches: Match[] } | { kind: 'error' };

export function TestBox(): JSX.Element {
  const { t, tn } = useTexts();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [state, setState] = useState<TestState>({ kind: 'idle' });
  const panel = useId();
  const blankText = text.trim() === '';

  const run = async () => {
    if (blankText || state.kind === 'running') return;
    setState({ kind: 'running' });
    try {
      // Sent as typed: the offsets of the answer refer to this text's output.
      const answer = await invoke<{ output: string; matches: Match[] }>('dictionary_test', { text });
      setState({ kind: 'done', output: answer.output, matches: answer.matches });
    } catch (failure) {
      console.warn('Dictionary test failed', failure);
      setState({ kind: 'error' });
    }
  };

  return (
    <section class="ql-dict-test">
      <button type="button" class="ql-dict-test-toggle" aria-expanded={open} aria-controls={panel} onClick={() => setOpen((o) => !o)}>
        <Icon name="chevronDown" class={open ? 'ql-dict-test-open' : undefined} /> {t('dict.test.title')}
      </button>
      <div id={panel} hidden={!open} class="ql-dict-test-panel">
        <p>{t('dict.test.description')}</p>
        <TextArea
          label={t('dict.test.input')}
          labelHidden
          rows={2}
          placeholder={t('dict.test.placeholder')}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || (e.shiftKey && !e.ctrlKey)) return;
            e.preventDefault();
            void run();
          }}
        />
        <Button icon="play" disabled={blankText} loading={state.kind === 'running'} onClick={() => void run()}>
          {t('dict.test.run')}
        </Button>
        {state.kind === 'error' && <InlineStatus tone="danger" title={t('dict.test.error')} />}
        {state.kind === 'done' && (
          <div class="ql-dict-test-result">
            <h3>{t('dict.test.output')}</h3>
            <p class="ql-dict-test-count">{state.matches.length > 0 ? tn('dict.test.matches', state.matches.length) : t('dict.test.noMatches')}</p>
            <p class="ql-dict-test-output" data-testid="dict-test-output">
              {highlightSegments(state.output, state.matches).map((part, i) =>
                part.match ? (
                  <mark key={i} class={`ql-dict-mark ql-dict-mark-${part.match.kind}`} data-kind={part.match.kind}>
                    {part.text}
                  </mark>
                ) : (
                  <span key={i}>{part.text}</span>
                ),
              )}
            </p>
          </div>
        )}
      </div>
    </section>
  );
}

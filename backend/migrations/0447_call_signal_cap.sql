-- One party of a call leaves at most 500 signals about it in the table path (a call's offer,
-- answer and candidates take a few dozen): past that an insert is refused as a whole, so
-- a hostile party cannot bury the other's inbox under rows its poll must read through.

create index if not exists call_signals_by_call_sender on public.call_signals (call_id, from_user_id);

create or replace function public.call_signals_cap()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_cap constant integer := 500;
begin
    -- One insert at a time per call and sender, so two at once cannot both pass the count.
    perform pg_advisory_xact_lock(hashtextextended(new.call_id::text || '/' || new.from_user_id::text, 447));
    if (select count(*) from public.call_signals s
        where s.call_id = new.call_id and s.from_user_id = new.from_user_id) >= v_cap then
        raise exception 'call_signals: at most % signals per call and sender', v_cap using errcode = 'P0001';
    end if;
    return new;
end;
$$;
revoke all on function public.call_signals_cap() from public, anon, authenticated;

drop trigger if exists call_signals_cap on public.call_signals;
create trigger call_signals_cap before insert on public.call_signals
    for each row execute function public.call_signals_cap();

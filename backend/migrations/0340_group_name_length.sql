-- A group's name holds at most 50 characters, whoever writes it: the client's own cut is
-- no bound for another client. Rows written before stay as they are.
do $$
begin
    if not exists (select 1 from pg_constraint where conname = 'conversations_name_length'
                   and conrelid = 'public.conversations'::regclass) then
        alter table public.conversations
            add constraint conversations_name_length check (name is null or char_length(name) <= 50) not valid;
    end if;
end
$$;
